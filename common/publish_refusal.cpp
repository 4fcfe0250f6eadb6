/*
 * Turns a refused publish into a paced log line. line() looks up the Kind for the library's result
 * under the mutex, and either only counts the refusal or resets the count and builds the text from
 * reason() and shown_topic(). forget() clears every kind.
 */
#include "publish_refusal.h"

#include <mosquitto.h>

#include <map>
#include <mutex>

#include "clock.h"

namespace publish_refusal {
namespace {

struct Kind {
    uint64_t last_line_us = 0;
    unsigned long unshown = 0;  // refusals since the last line
};

std::mutex mu;
std::map<int, Kind> kinds;  // one per library result seen: a few at most

}  // namespace

std::string reason(int rc) {
    switch (rc) {
        case MOSQ_ERR_INVAL:
            return "invalid topic";
        case MOSQ_ERR_MALFORMED_UTF8:
            return "topic not UTF-8";
        case MOSQ_ERR_PAYLOAD_SIZE:
            return "payload too large";
        default:
            return mosquitto_strerror(rc);
    }
}

std::string shown_topic(const char *topic) {
    std::string out;
    if (!topic) return out;
    for (const char *p = topic; *p && out.size() < kTopicShown; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string line(const char *topic, int rc) {
    const uint64_t now = plat::monotonic_us();
    unsigned long unshown;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto [it, first] = kinds.try_emplace(rc);
        Kind &k = it->second;
        // try_emplace adds a zeroed Kind only for a new result, so the first refusal of a kind
        // always gets a line. Later ones within kQuietUs of that kind's last line only raise
        // unshown. With a line at 0 s and refusals at 10 s, 30 s and 61 s, the one at 61 s gets a
        // line ending ", 2 more since the last line".
        if (!first && now - k.last_line_us < kQuietUs) {
            ++k.unshown;
            return std::string();
        }
        unshown = k.unshown;
        k.unshown = 0;
        k.last_line_us = now;
    }
    std::string text = "publish refused (" + reason(rc) + "): " + shown_topic(topic);
    if (unshown) text += ", " + std::to_string(unshown) + " more since the last line";
    return text;
}

void forget() {
    std::lock_guard<std::mutex> lock(mu);
    kinds.clear();
}

}  // namespace publish_refusal
