/*
 * Steps the agents' runs share: reading script bounds, calling a parse function per sample
 * message, and building test strings.
 */
#include <cstdio>
#include <string>

#include "agents.h"

namespace scriptcheck {

void read_script_bounds(Session &s) {
    s.global("SCRIPT_MAX_INSTRUCTIONS");
    s.global("SCRIPT_MAX_MEMORY_KB");
}

void parse_each(Session &s, const char *function, const std::vector<Message> &messages,
                const char *why) {
    for (const Message &m : messages) s.call(function, {text_arg(m.bytes)}, m.label);
    s.unreached(function, why);
}

std::string station_mac(int i) {
    char mac[18];
    // The low 16 bits of i fill the last two bytes: i=300 gives 02:00:00:00:01:2c.
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return mac;
}

std::string filled(const char *stem, std::size_t n) {
    std::string s(stem);
    while (s.size() < n) s += static_cast<char>('a' + s.size() % 26);
    return s.substr(0, n);
}

}  // namespace scriptcheck
