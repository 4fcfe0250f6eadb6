#include "station_monitor.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "driver_stations.h"
#include "locks.h"
#include "node_list.h"
#include "station_event.h"
#include "station_probe.h"
#include "station_source.h"

NLnode *NLhead = nullptr;
pthread_mutex_t netlink_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr unsigned long kReceiveBackoffUs = 100000;
// The address of a station whose join was lost: the driver's table has none.
constexpr const char *kUnknownIp = "0.0.0.0";
constexpr StationFileFormat kStationFile = {StationLineFormat::kMacIp, "save sta mac ip error\n"};

pthread_t nl_thread;

template <std::size_t N, std::size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
    std::size_t n = strnlen(from, M);
    if (n > N - 1) n = N - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

NLnode *make_record(const StationEvent &ev) {
    auto *rec = static_cast<NLnode *>(std::calloc(1, sizeof(NLnode)));
    if (!rec) return nullptr;
    rec->type = ev.type;
    copy_text(rec->mac, mac_text(ev.mac).text);
    copy_text(rec->staip, ev.staip);
    rec->radioid = ev.radioid;
    rec->wlanid = ev.wlanid;
    copy_text(rec->extra, ev.extra);
    copy_text(rec->hostname, ev.hostname);
    copy_text(rec->ssid, ev.ssid);
    fillStaInfo(ev.mac, rec);
    return rec;
}

// Queues the event's record, then keeps the station file outside the lock.
void handle_event(const StationEvent &ev) {
    {
        MutexLock lock(netlink_mutex);
        if (node_list::length(NLhead) < NL_LIST_MAX) {
            if (NLnode *rec = make_record(ev)) node_list::append(NLhead, rec);
        }
    }
    if (ev.type == kStationJoined)
        save_mac_ip(ev.mac, ev.staip);
    else
        del_mac_ip(ev.mac, ev.staip);
}

// A failed or empty receive is retried after a pause, so a broken socket
// does not spin a core.
bool receive_failed() {
    plat::usleep(kReceiveBackoffUs);
    return true;
}

// A socket that cannot be opened or bound ends the thread without a word of
// its own.
constexpr StationSource kStationSource = {handle_event, nullptr, receive_failed,
                                          nl_resync_stations};

}  // namespace

int isNLlistnil(const NLnode *head) {
    return head && head->next ? 1 : 0;
}

int NLlistdelete(NLnode *head, int index) {
    return node_list::delete_at(head, index, [](NLnode *gone) { std::free(gone); });
}

void NLlistclear(NLnode *head) {
    if (!head) return;
    NLnode *p = head->next;
    while (p) {
        NLnode *next = p->next;
        std::free(p);
        p = next;
    }
    head->next = nullptr;
}

void fillStaInfo(const uint8_t *mac, NLnode *rec) {
    const char *ifname = station_ifname(rec->radioid, rec->wlanid);
    if (!ifname) return;  // no interface exists for this radio and WLAN
    StationSample s;
    if (read_station_sample(ifname, mac, &s) != SampleRead::kFound) return;
    rec->rxbytes = s.rxbytes;
    rec->txbytes = s.txbytes;
    rec->rxrate = s.rxrate;
    rec->txrate = s.txrate;
    rec->rssi = static_cast<int8_t>(s.rssi);
    rec->uptime = s.uptime;
    rec->phyrate = s.phyrate;
}

void save_mac_ip(const uint8_t *mac, const char *ip) {
    station_file_append(kStationFile, {0, 0, mac, ip});  // the line names no radio or WLAN
}

void del_mac_ip(const uint8_t *mac, const char *) {
    station_file_drop_mac(mac);
}

namespace {

// Index of the first (or the last) line of `mac` in `lines`, or -1.
int line_of(const std::vector<StationFileEntry> &lines, const uint8_t *mac, bool last) {
    int at = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (std::memcmp(lines[i].mac, mac, 6) != 0) continue;
        at = static_cast<int>(i);
        if (!last) break;
    }
    return at;
}

// The first station of `all` with this MAC is `s`.
bool first_of_mac(const std::vector<DriverStation> &all, const DriverStation &s) {
    for (const DriverStation &o : all)
        if (std::memcmp(o.mac, s.mac, 6) == 0) return &o == &s;
    return false;
}

// A line of a MAC the driver no longer lists is a leave; older lines of a
// MAC that joined again (its leave lost) go, the newest stays. The leaves.
int resync_lines(const DriverStations &driver, const std::vector<StationFileEntry> &lines) {
    int gone = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const StationFileEntry &l = lines[i];
        const int last = line_of(lines, l.mac, true);
        if (last != static_cast<int>(i)) continue;  // each MAC once, at its newest line
        if (!driver.has_mac(l.mac)) {
            handle_event(lost_station_event(kStationLeft, 0, 0, l.mac, l.ip));
            ++gone;
        } else if (line_of(lines, l.mac, false) != last) {
            del_mac_ip(l.mac, l.ip);
            save_mac_ip(l.mac, l.ip);
        }
    }
    return gone;
}

// A station the driver lists without a line is a join, its address unknown.
// The joins.
int resync_driver(const DriverStations &driver, const std::vector<StationFileEntry> &lines) {
    int added = 0;
    for (const DriverStation &s : driver.all()) {
        if (line_of(lines, s.mac, false) >= 0 || !first_of_mac(driver.all(), s)) continue;
        handle_event(lost_station_event(kStationJoined, s.radioid, s.wlanid, s.mac, kUnknownIp));
        ++added;
    }
    return added;
}

}  // namespace

void nl_resync_stations() {
    DriverStations driver;
    driver.read();
    const std::vector<StationFileEntry> lines = station_file_read();
    const int gone = resync_lines(driver, lines);
    const int added = resync_driver(driver, lines);
    std::printf("station events lost, resynchronised from the driver: %d gone, %d added\n", gone,
                added);
}

void nl_handle_message(const uint8_t *msg, std::size_t len) {
    station_source_deliver(kStationSource, msg, len);
}

std::size_t nl_receive_message(int fd, uint8_t *buf, std::size_t size) {
    return station_source_receive(kStationSource, fd, buf, size);
}

void *_nl_thread_main(void *) {
    return station_source_run(kStationSource);
}

int nl_loop_start() {
    if (!NLhead) NLhead = static_cast<NLnode *>(std::calloc(1, sizeof(NLnode)));
    if (!NLhead) {
        // Without a head neither the thread nor the run loop has a list.
        std::puts("malloc fail");
        return 1;
    }
    if (pthread_mutex_init(&netlink_mutex, nullptr) != 0) {
        std::puts("init metux error");
        std::exit(1);
    }
    return pthread_create(&nl_thread, nullptr, _nl_thread_main, nullptr) == 0 ? 0 : 1;
}
