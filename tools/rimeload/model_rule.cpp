/*
 * Matches model names and pulls board names out of text. board_model_name trims one line,
 * board_new_names collects the NEW_NAME values, and model_matches compares an image's name with a
 * wanted one.
 */
#include "model_rule.h"

#include <algorithm>

namespace rimeload {

bool model_matches(std::string_view image_model, std::string_view wanted) {
    // Both sizes must be under the limit, so two equal 28-character names still fail.
    return std::max(image_model.size(), wanted.size()) < kModelMatchLimit && image_model == wanted;
}

std::string_view board_model_name(std::string_view line) {
    line = line.substr(0, line.find_first_of("\r\n"));
    std::size_t start = line.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

std::string board_new_names(std::string_view board_info) {
    constexpr std::string_view kKey = "NEW_NAME=";
    std::string out;
    while (!board_info.empty()) {
        std::size_t end = board_info.find('\n');
        std::string_view line = board_info.substr(0, end);
        board_info =
            end == std::string_view::npos ? std::string_view() : board_info.substr(end + 1);
        if (line.substr(0, kKey.size()) != kKey) continue;
        std::string_view value = line.substr(kKey.size());
        // "NEW_NAME=abc=x" gives "abc"; a value with no second '=' is kept whole.
        out.append(value.substr(0, value.find('='))).push_back('\n');
    }
    return out;
}

}  // namespace rimeload
