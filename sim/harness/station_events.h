// Station events sent straight to an agent's fake-driver socket
// (DIR/events.sock of sim/fakewifi), as fast as the agent takes them: one
// socket for every event instead of a fakewifi command per event.
#pragma once

#include <cstdint>
#include <string>

#include "folder.h"

namespace sandbox {

class EventSender {
  public:
    // `dir`: the host path of the fake driver's folder. Throws
    // std::runtime_error when no agent listens there.
    explicit EventSender(const std::string &dir);
    ~EventSender();
    EventSender(const EventSender &) = delete;
    EventSender &operator=(const EventSender &) = delete;

    // A join (or leave) of numbered_station(n) (station_table.h). An agent
    // that has not taken the event within `wait_ms` loses it, as a full
    // netlink socket loses one; false then. With a bound on the agent's
    // event queue (fakewifi queue) a full queue loses it at once, and the
    // agent hears of the loss (ENOBUFS).
    bool send(bool join, uint32_t n, int wait_ms = 1000);

  private:
    std::string path_;
    int fd_ = -1;
    fakewifi::EventQueue queue_;
};

}  // namespace sandbox
