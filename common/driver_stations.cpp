/*
 * Builds a snapshot of the stations the driver lists now by reading the table of every radio (1-2)
 * and WLAN (0-3) interface. The has and has_mac lookups then search that snapshot linearly.
 */
#include "driver_stations.h"

#include <cstring>

#include "station_probe.h"

void DriverStations::read() {
    // The list is cleared first, so each read shows only the current tables.
    stations_.clear();
    StationTable table;
    uint8_t macs[kMaxTableStations][6];
    for (int32_t radio = 1; radio <= 2; ++radio) {
        for (uint8_t wlan = 0; wlan <= 3; ++wlan) {
            table.load(station_ifname(radio, wlan));
            std::size_t n = table.macs(macs, kMaxTableStations);
            for (std::size_t i = 0; i < n; ++i) {
                DriverStation s{radio, wlan, {}};
                std::memcpy(s.mac, macs[i], sizeof s.mac);
                stations_.push_back(s);
            }
        }
    }
}

bool DriverStations::has(int32_t radioid, uint8_t wlanid, const uint8_t *mac) const {
    for (const DriverStation &s : stations_)
        if (s.radioid == radioid && s.wlanid == wlanid && std::memcmp(s.mac, mac, 6) == 0)
            return true;
    return false;
}

bool DriverStations::has_mac(const uint8_t *mac) const {
    for (const DriverStation &s : stations_)
        if (std::memcmp(s.mac, mac, 6) == 0) return true;
    return false;
}
