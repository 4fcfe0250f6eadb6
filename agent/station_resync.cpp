#include <cstdio>
#include <cstring>
#include <vector>

#include "debug_log.h"
#include "driver_stations.h"
#include "locks.h"
#include "station_monitor.h"

namespace {

// The address of a station whose join was lost and that has no line.
constexpr const char *kUnknownIp = "0.0.0.0";

// A record's own event: its texts come with a join.
StationEvent event_of(uint32_t type, const NLnode &rec) {
    StationEvent ev = lost_station_event(type, rec.radioid, rec.wlanid, rec.mac, rec.staip);
    std::snprintf(ev.ssid, sizeof ev.ssid, "%s", rec.ssid);
    std::snprintf(ev.extra, sizeof ev.extra, "%s", rec.extra);
    std::snprintf(ev.hostname, sizeof ev.hostname, "%s", rec.hostname);
    return ev;
}

bool same_place(int32_t radioid, int32_t wlanid, const uint8_t *mac, int32_t r, int32_t w,
                const uint8_t *m) {
    return radioid == r && wlanid == w && std::memcmp(mac, m, 6) == 0;
}

bool has_record(const DriverStation &s) {
    for (const NLnode *p = NLhead->next; p; p = p->next)
        if (same_place(p->radioid, p->wlanid, p->mac, s.radioid, s.wlanid, s.mac)) return true;
    return false;
}

// The address in the station's line, or kUnknownIp.
const char *known_ip(const std::vector<StationFileEntry> &lines, const DriverStation &s) {
    for (const StationFileEntry &l : lines)
        if (same_place(l.radioid, l.wlanid, l.mac, s.radioid, s.wlanid, s.mac)) return l.ip;
    return kUnknownIp;
}

// The events that would have brought the list to the driver's stations.
// Holds netlink_mutex while it compares.
std::vector<StationEvent> lost_events(const DriverStations &driver,
                                      const std::vector<StationFileEntry> &lines) {
    std::vector<StationEvent> lost;
    MutexLock lock(netlink_mutex);
    for (const NLnode *p = NLhead->next; p; p = p->next) {
        const bool listed = driver.has(p->radioid, p->wlanid, p->mac);
        const bool online = p->type != kStationLeft;
        if (online && !listed) lost.push_back(event_of(kStationLeft, *p));
        if (!online && listed) lost.push_back(event_of(kStationJoined, *p));
    }
    for (const DriverStation &s : driver.all())
        if (!has_record(s))
            lost.push_back(
                lost_station_event(kStationJoined, s.radioid, s.wlanid, s.mac, known_ip(lines, s)));
    return lost;
}

// The lines the file is to hold: the online records the driver lists.
std::vector<StationFileEntry> wanted_lines(const DriverStations &driver) {
    std::vector<StationFileEntry> want;
    MutexLock lock(netlink_mutex);
    for (const NLnode *p = NLhead->next; p; p = p->next) {
        if (p->type == kStationLeft || !driver.has(p->radioid, p->wlanid, p->mac)) continue;
        StationFileEntry e{p->radioid, p->wlanid, {}, {}};
        std::memcpy(e.mac, p->mac, sizeof e.mac);
        std::snprintf(e.ip, sizeof e.ip, "%s", p->staip);
        want.push_back(e);
    }
    return want;
}

bool holds(const std::vector<StationFileEntry> &lines, const StationFileEntry &e) {
    for (const StationFileEntry &l : lines)
        if (same_place(l.radioid, l.wlanid, l.mac, e.radioid, e.wlanid, e.mac)) return true;
    return false;
}

StationLine line_of(const StationFileEntry &e) {
    return {e.radioid, static_cast<uint8_t>(e.wlanid), e.mac, e.ip};
}

// Drops the lines of stations not wanted and appends those missing.
void keep_file(const std::vector<StationFileEntry> &want) {
    const std::vector<StationFileEntry> lines = station_file_read();
    for (const StationFileEntry &l : lines) {
        if (holds(want, l)) continue;
        if (l.radioid < 0)
            station_file_drop_mac(l.mac);
        else
            station_file_drop_line(kStationFile.line, line_of(l));
    }
    for (const StationFileEntry &w : want)
        if (!holds(lines, w)) station_file_append(kStationFile, line_of(w));
}

// The record a join of unknown address made waits for its address.
void mark_address_unknown(const StationEvent &ev) {
    MutexLock lock(netlink_mutex);
    for (NLnode *p = NLhead->next; p; p = p->next)
        if (same_place(p->radioid, p->wlanid, p->mac, ev.radioid, ev.wlanid, ev.mac) &&
            std::strcmp(p->staip, kUnknownIp) == 0)
            p->address_unknown = true;
}

}  // namespace

void nl_resync_stations() {
    DriverStations driver;
    driver.read();
    int gone = 0, added = 0;
    for (const StationEvent &ev : lost_events(driver, station_file_read())) {
        nl_handle_event(ev);
        if (ev.type == kStationJoined && std::strcmp(ev.staip, kUnknownIp) == 0)
            mark_address_unknown(ev);
        ++(ev.type == kStationLeft ? gone : added);
    }
    keep_file(wanted_lines(driver));
    FW_LOG("lnetlink", "station events lost, resynchronised from the driver: %d gone, %d added\n",
           gone, added);
}
