/*
 * Joins an EventLog and a SimClient: each message heard or sent is recorded, and the client's
 * handler forwards to the derived class's handle.
 */
#include "sim_core.h"

namespace sim {

SimCore::SimCore(const char *name, const SimSettings &settings, std::string filter)
    : log_(settings.keep_events),
      client_(name, settings, std::move(filter),
              [this](const std::string &topic, const std::string &payload) {
                  handle(topic, payload);
              }) {}

void SimCore::heard(const std::string &sn, const std::string &topic, const std::string &kind,
                    const std::string &payload) {
    // true marks the event as coming from the AP.
    log_.record({true, sn, topic, kind, payload});
}

void SimCore::publish(const std::string &sn, const std::string &topic, const std::string &kind,
                      const ordered_json &msg) {
    std::string text = to_text(msg);
    // Recorded before publishing, so an immediate answer is logged after it.
    log_.record({false, sn, topic, kind, text});
    client_.publish(topic, text);
}

}  // namespace sim
