// Station events sent straight to an agent's fake-driver socket
// (DIR/events.sock of sim/fakewifi), as fast as the agent takes them: one
// socket for every event instead of a fakewifi command per event.
#pragma once

#include <cstdint>
#include <map>
#include <set>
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

// A burst of `events` joins and leaves among numbered_station(0) ..
// numbered_station(stations - 1), sent as fast as the agent's queue takes
// them: each step toggles one station (a new one joins, an online one
// leaves), changing the driver's table first as the driver does. What a full
// queue loses stays lost. The MAC texts of the stations online at the end.
std::set<std::string> station_burst(const std::string &dir, uint32_t stations, int events);

// The MAC texts of the lines of a station file (either agent's format), one
// for each line that names one.
std::multiset<std::string> station_file_macs(const std::string &text);

// Whether the last word heard on each station (MAC text -> online) says
// online exactly the stations of `online`, and no other.
bool says_online(const std::map<std::string, bool> &word, const std::set<std::string> &online);

// "02:00:00:nn:nn:nn" of numbered_station(n).
std::string numbered_mac(uint32_t n);

}  // namespace sandbox
