// What a simulator keeps of its events: the list the tests read (unless
// told to keep none) and the one callback that prints or watches them.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim_event.h"

namespace sim {

class EventLog {
  public:
    using Watcher = std::function<void(const SimEvent &)>;

    explicit EventLog(bool keep) : keep_(keep) {}

    // Keeps `e` and passes it to the watcher, outside the lock: the watcher
    // may read the log. Any thread.
    void record(const SimEvent &e);
    std::vector<SimEvent> events() const;
    // The events of this direction from or to `sn` of this kind.
    size_t count(const std::string &sn, const std::string &kind, bool from_ap) const;
    void watch(Watcher fn);

  private:
    const bool keep_;
    mutable std::mutex mu_;
    std::vector<SimEvent> events_;
    Watcher watcher_;
};

}  // namespace sim
