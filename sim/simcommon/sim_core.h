// What every simulator is, whatever its protocol: one MQTT client on the
// broker, the record of what it hears and says, and the ids of what it
// sends. A simulator derives from SimCore and adds its protocol: the
// topic filter it hears, `handle` for each message heard, `command` for a
// line of its command, and its own ways of sending.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "event_log.h"
#include "json_fields.h"
#include "sim_client.h"
#include "sim_event.h"
#include "sim_settings.h"

namespace sim {

class SimCore {
  public:
    SimCore(const SimCore &) = delete;
    SimCore &operator=(const SimCore &) = delete;

    // Connects (retrying in the background until the broker is there).
    void start() { client_.start(); }
    void stop() { client_.stop(); }
    // Connected and subscribed: what APs send from now on is heard.
    bool ready() const { return client_.ready(); }

    std::vector<SimEvent> events() const { return log_.events(); }
    size_t count(const std::string &sn, const std::string &kind, bool from_ap = true) const {
        return log_.count(sn, kind, from_ap);
    }
    // Called (on the network thread, or the caller's for what it sends) for
    // every event, e.g. to print it.
    void on_event(std::function<void(const SimEvent &)> fn) { log_.watch(std::move(fn)); }

    // Runs one line of the simulator's command; false for a line it does
    // not know.
    virtual bool command(const std::string &line) = 0;

  protected:
    // `name`: the MQTT client id; `filter`: the topics it hears.
    SimCore(const char *name, const SimSettings &settings, std::string filter);
    // A derived simulator calls stop() in its own destructor: until then
    // the network thread may run its `handle`, over its members.
    virtual ~SimCore() = default;

    // Records a message heard from the AP `sn`.
    void heard(const std::string &sn, const std::string &topic, const std::string &kind,
               const std::string &payload);
    // Records `msg` as sent to the AP `sn`, then publishes it on `topic`:
    // recorded first, so that an answer the AP sends at once comes after it.
    void publish(const std::string &sn, const std::string &topic, const std::string &kind,
                 const ordered_json &msg);
    // 1, 2, 3, ...: the id of a request, fresh for each.
    int fresh_id() { return next_id_++; }

  private:
    // One fresh message on a topic of the filter, on the network thread.
    // May throw: the message is then dropped.
    virtual void handle(const std::string &topic, const std::string &payload) = 0;

    EventLog log_;
    std::atomic<int> next_id_{1};
    SimClient client_;  // last: its thread ends before the rest goes
};

}  // namespace sim
