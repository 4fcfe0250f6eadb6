/*
 * Stores simulator events under a mutex and passes each one to at most one watcher.
 */
#include "event_log.h"

namespace sim {

void EventLog::record(const SimEvent &e) {
    // The watcher is copied under the lock and called after it is released, so it may call
    // events() or count(). With keep_ false, only the watcher sees events.
    Watcher fn;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (keep_) events_.push_back(e);
        fn = watcher_;
    }
    if (fn) fn(e);
}

std::vector<SimEvent> EventLog::events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

size_t EventLog::count(const std::string &sn, const std::string &kind, bool from_ap) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto &e : events_)
        if (e.from_ap == from_ap && e.sn == sn && e.kind == kind) ++n;
    return n;
}

void EventLog::watch(Watcher fn) {
    std::lock_guard<std::mutex> lock(mu_);
    watcher_ = std::move(fn);
}

}  // namespace sim
