// The stations the wireless driver lists now: the station tables of the
// eight interfaces of ifname_list, read through the driver seam. What the
// agents resynchronise with after the netlink socket lost events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "station_layout.h"

struct DriverStation {
    int32_t radioid;  // 1 or 2
    uint8_t wlanid;   // 0-3
    uint8_t mac[6];
};

// Entries a full station table can hold.
constexpr std::size_t kMaxTableStations =
    station_layout::kStationTableSize / station_layout::kEntryMinSize;

class DriverStations {
  public:
    // Reads every interface's table, radio 1 WLAN 0 first. An interface
    // whose table cannot be read (none configured for that WLAN) lists no
    // station; nothing is printed.
    void read();
    const std::vector<DriverStation> &all() const { return stations_; }
    // The station on that radio and WLAN.
    bool has(int32_t radioid, uint8_t wlanid, const uint8_t *mac) const;
    // The MAC on any interface.
    bool has_mac(const uint8_t *mac) const;

  private:
    std::vector<DriverStation> stations_;  // at most 8 * kMaxTableStations
};
