// The fake Wi-Fi driver's stations as the harness drives them: the table an
// agent reads through the driver's station ioctl, and the event a join or
// leave sends to the agent's netlink socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "encode.h"
#include "state.h"

namespace sandbox {

// Station number `n` on radio 1, WLAN 0: MAC 02:00:00:nn:nn:nn, IP
// 10.nn.nn.nn (the three low bytes of `n`).
fakewifi::Station numbered_station(uint32_t n);

// The event of `s` joining (or leaving) on its radio and WLAN.
fakewifi::StationEvent station_event(const fakewifi::Station &s, bool join);

// Under the lock of the driver's folder `dir`: `change` gets the stations
// the folder holds and leaves those it is to hold, which become its state
// and every interface's table. False with a message in `error`.
bool update_stations(const std::string &dir,
                     const std::function<void(std::vector<fakewifi::Station> &)> &change,
                     std::string &error);
// The same, the table replaced whole.
bool write_stations(const std::string &dir, const std::vector<fakewifi::Station> &stations,
                    std::string &error);

}  // namespace sandbox
