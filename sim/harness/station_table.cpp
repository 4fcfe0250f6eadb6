/*
 * Builds numbered stations and their events, and edits the fake driver's station table under the
 * folder lock. update_stations loads, changes and saves in one locked step, while write_stations
 * saves without loading.
 */
#include "station_table.h"

#include "folder.h"
#include "station_layout.h"

namespace sandbox {

fakewifi::Station numbered_station(uint32_t n) {
    fakewifi::Station s;
    // The uint8_t casts keep one byte of each shift: n = 0x010203 gives MAC 02:00:00:01:02:03 and
    // IP 10.1.2.3.
    s.entry.mac = {0x02, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    s.ip = {10, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    return s;
}

fakewifi::StationEvent station_event(const fakewifi::Station &s, bool join) {
    fakewifi::StationEvent ev;
    ev.type = join ? station_layout::kEventJoin : station_layout::kEventLeave;
    ev.radio = s.radio;
    ev.wlan = s.wlan;
    ev.mac = s.entry.mac;
    ev.ip = s.ip;
    return ev;
}

bool update_stations(const std::string &dir,
                     const std::function<void(std::vector<fakewifi::Station> &)> &change,
                     std::string &error) {
    // The lock lasts until return. A failed load returns before `change` runs and saves nothing.
    fakewifi::FolderLock lock(dir);
    if (!lock.held()) {
        error = "cannot lock " + dir;
        return false;
    }
    std::vector<fakewifi::Station> stations;
    if (!fakewifi::load_stations(dir, stations, error)) return false;
    change(stations);
    return fakewifi::save_stations(dir, stations, error);
}

bool write_stations(const std::string &dir, const std::vector<fakewifi::Station> &stations,
                    std::string &error) {
    // Nothing is loaded; the old table is replaced whole.
    fakewifi::FolderLock lock(dir);
    if (!lock.held()) {
        error = "cannot lock " + dir;
        return false;
    }
    return fakewifi::save_stations(dir, stations, error);
}

}  // namespace sandbox
