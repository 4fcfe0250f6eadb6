/*
 * Cuts the text at its first zero byte through the c_str copy, then splits at ';' and skips empty
 * pieces: ";a;;b\0c" gives "a" and "b".
 */
#include "topic_list.h"

std::vector<std::string> split_topics(const std::string &list) {
    const std::string text(list.c_str());
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}
