/*
 * Tolerant readers and small writers for nlohmann-json messages. The readers return a neutral
 * value instead of throwing.
 */
#include "json_fields.h"

#include <climits>

namespace sim {

json parse_object(const std::string &text) {
    // With exceptions off, bad text gives a discarded value, which is not an object, so a null
    // json is returned.
    json j = json::parse(text, nullptr, false);
    return j.is_object() ? j : json();
}

std::string text_field(const json &obj, const char *key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

long number_field(const json &obj, const char *key, long fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (it->is_number_unsigned()) {
        auto v = it->get<unsigned long long>();
        // Unsigned values above LONG_MAX, such as 2^63, give the fallback.
        return v <= static_cast<unsigned long long>(LONG_MAX) ? static_cast<long>(v) : fallback;
    }
    if (it->is_number_integer()) return static_cast<long>(it->get<long long>());
    if (it->is_number_float()) {
        double v = it->get<double>();
        // Written so that NaN fails too.
        if (!(v > static_cast<double>(LONG_MIN) && v < static_cast<double>(LONG_MAX)))
            return fallback;
        return static_cast<long>(v);
    }
    return fallback;
}

std::string to_text(const ordered_json &msg) {
    // Compact output without ASCII escaping; invalid UTF-8 becomes U+FFFD instead of throwing.
    return msg.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json with_fields(ordered_json head, const ordered_json &fields) {
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it) head[it.key()] = it.value();
    return head;
}

}  // namespace sim
