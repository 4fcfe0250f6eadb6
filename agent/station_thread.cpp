// The station thread: follows the driver's join and leave events, keeps the
// station list and the station file.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "debug_log.h"
#include "locks.h"
#include "shell.h"
#include "station_event.h"
#include "station_monitor.h"
#include "station_probe.h"
#include "wifi_driver.h"

namespace {

// The path used when station_file_set_path gets null; sed deletes lines from this file and
// append_station_line adds to it.
constexpr const char *kDefaultStationFile = "/tmp/sta_mac_ip";
// Never destroyed: the station thread may still use it while the process exits.
std::string &station_file = *new std::string(kDefaultStationFile);

pthread_t nl_thread;  // the station thread

// Owns both a record and its user ring: free_usr_ring runs before the calloc'd node is freed.
struct RecordFree {
    void operator()(NLnode *rec) const {
        free_usr_ring(rec);
        std::free(rec);
    }
};
using RecordPtr = std::unique_ptr<NLnode, RecordFree>;

// Returns a zeroed record with the event's type, MAC, address, radio and WLAN, or an empty pointer
// when calloc fails; apply_event then drops the event.
RecordPtr make_probe(const StationEvent &ev) {
    RecordPtr probe(static_cast<NLnode *>(std::calloc(1, sizeof(NLnode))));
    if (!probe) return probe;
    probe->type = ev.type;
    std::memcpy(probe->mac, ev.mac, sizeof probe->mac);
    std::memcpy(probe->staip, ev.staip, sizeof probe->staip);
    probe->radioid = ev.radioid;
    probe->wlanid = ev.wlanid;
    return probe;
}

void run_sed(const char *pattern) {
    // The pattern becomes sed's /.../ address, so it is read as a regular expression; every
    // matching line is deleted in place.
    std::string cmd = std::string("sed -i '/") + pattern + "/d' " + station_file;
    plat::shell_run(cmd.c_str());
}

// Matches the MAC whatever the radio and WLAN; bytes 02 00 00 b0 00 01 give 02:00:00:b0:00:01.
void drop_mac_lines(const uint8_t *m) {
    char pattern[32];
    std::snprintf(pattern, sizeof pattern, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3],
                  m[4], m[5]);
    run_sed(pattern);
}

// Matches the prefix append_station_line writes, such as "R:1 W:0 mac:02:00:00:b0:00:01", so lines
// for this MAC on another radio or WLAN are kept.
void drop_station_line(const StationEvent &ev) {
    const uint8_t *m = ev.mac;
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "R:%d W:%d mac:%02x:%02x:%02x:%02x:%02x:%02x",
                  ev.radioid, ev.wlanid, m[0], m[1], m[2], m[3], m[4], m[5]);
    run_sed(pattern);
}

void append_station_line(const StationEvent &ev) {
    // "a+" creates the file when it is missing and writes at its end; "e" sets close-on-exec, so
    // shells that shell_run starts do not inherit the stream.
    FILE *fp = std::fopen(station_file.c_str(), "a+e");
    if (!fp) {
        std::printf("save sta mac ip error");
        return;
    }
    const uint8_t *m = ev.mac;
    int put = std::fprintf(fp, "R:%d W:%d mac:%02x:%02x:%02x:%02x:%02x:%02x ip:%s\n", ev.radioid,
                           ev.wlanid, m[0], m[1], m[2], m[3], m[4], m[5], ev.staip);
    // A full /tmp fails the write or the close, not the open.
    if (std::fclose(fp) != 0 || put < 0) std::printf("save sta mac ip error");
}

// Skips the head, which is a sentinel and holds no station.
int count_records(const NLnode *head) {
    int n = 0;
    for (const NLnode *p = head->next; p; p = p->next) ++n;
    return n;
}

// The first record after the head that is the same station as `probe`, and
// the record before it.
NLnode *find_station(NLnode *head, const NLnode &probe, NLnode **prev) {
    *prev = head;
    // prev trails p by one node, so on a match it is the node whose next is the match; merge_probe
    // unlinks through it.
    for (NLnode *p = head->next; p; *prev = p, p = p->next)
        if (same_station(*p, probe)) return p;
    return nullptr;
}

// Walks from the head each time, so an append costs the list's length, which nl_handle_message
// keeps below NL_LIST_MAX for joins.
void append_record(NLnode *head, NLnode *rec) {
    NLnode *tail = head;
    while (tail->next) tail = tail->next;
    tail->next = rec;
}

// Merges a probe into the list; the probe is kept only when it is appended.
void merge_probe(NLnode *head, RecordPtr probe) {
    NLnode *prev = nullptr;
    NLnode *found = find_station(head, *probe, &prev);
    if (!found) {
        // release hands the probe to the list; a leave for a station with no record adds nothing,
        // and the probe is freed on return.
        if (probe->type == station_layout::kEventJoin) append_record(head, probe.release());
        return;
    }
    // A leave turns a type 0 record into type 2 and removes a type 1 record; a join turns a type 2
    // record back into type 0. Any other pair leaves the record as it is.
    if (probe->type == station_layout::kEventLeave) {
        if (found->type == 0) {
            found->type = 2;
        } else if (found->type == 1) {
            prev->next = found->next;
            // Adopting the unlinked record frees its ring and node at the end of this block.
            RecordPtr gone(found);
        }
    } else if (found->type == 2) {
        found->type = 0;
    }
}

// Runs with netlink_mutex held, taken by nl_handle_message.
void apply_event(const StationEvent &ev) {
    RecordPtr probe = make_probe(ev);
    if (!probe) return;
    if (ev.type == station_layout::kEventJoin) {
        std::memcpy(probe->extra, ev.extra, sizeof probe->extra);
        std::memcpy(probe->hostname, ev.hostname, sizeof probe->hostname);
        std::memcpy(probe->ssid, ev.ssid, sizeof probe->ssid);
        UsrListInsert(ev.mac, probe.get());
        // Dropping by MAC before appending keeps one line per MAC, even when the station joins on
        // another radio or WLAN.
        drop_mac_lines(ev.mac);
        append_station_line(ev);
    } else {
        drop_station_line(ev);
    }
    merge_probe(NLhead, std::move(probe));
}

void receive_events(int fd) {
    uint8_t buf[station_layout::kRecvBufferSize];
    for (;;) {
        // Zeroed before each receive, so no bytes of the previous message remain past n.
        std::memset(buf, 0, sizeof buf);
        ssize_t n = wifi_driver().nl_recv(fd, buf, sizeof buf);
        // An error or an empty receive ends the loop, and with it the thread.
        if (n <= 0) {
            std::puts("-------------netlink error!-------------");
            return;
        }
        nl_handle_message(buf, static_cast<size_t>(n));
    }
}

}  // namespace

void station_file_set_path(const char *path) {
    station_file = path ? path : kDefaultStationFile;
}

void nl_handle_message(const uint8_t *msg, size_t len) {
    StationEvent ev;
    // A message that does not decode is dropped and leaves STAflag as it was.
    if (!decode_station_event(msg, len, &ev)) return;
    MutexLock lock(netlink_mutex);
    // A full list drops joins; a leave never adds a record and is what lets
    // a full list drain, so it is always taken.
    if (count_records(NLhead) < NL_LIST_MAX || ev.type == station_layout::kEventLeave)
        apply_event(ev);
    // Set for every decoded event, including a join refused because the list is full.
    STAflag = 1;
}

void *_nl_thread_main(void *) {
    // Detached so its resources are reclaimed when it returns; nl_thread is not joined.
    pthread_detach(pthread_self());
    uint32_t port = own_netlink_port();
    NetlinkSocket sock(wifi_driver().nl_open(port));
    if (sock.get() < 0) {
        FW_LOG("lnetlink", "netlink init error\n");
        return nullptr;
    }
    send_registration(sock.get(), port);
    receive_events(sock.get());
    return nullptr;
}

// A second call reuses the head: its records are cleared and the head is zeroed.
// netlink_loop_start calls this before the thread exists.
void initNLlist() {
    if (NLhead) {
        NLlistclear(NLhead);
        std::memset(NLhead, 0, sizeof *NLhead);
    } else {
        NLhead = static_cast<NLnode *>(std::calloc(1, sizeof(NLnode)));
    }
    FW_LOG("lnetlink", "initNLlist OK!\n");
}

int netlink_loop_start() {
    initNLlist();
    // A mutex that cannot be initialised ends the process.
    if (pthread_mutex_init(&netlink_mutex, nullptr) != 0) {
        FW_LOG("lnetlink", "init metux error\n");
        std::exit(1);
    }
    // 0 when the thread was created, 1 otherwise.
    return pthread_create(&nl_thread, nullptr, _nl_thread_main, nullptr) == 0 ? 0 : 1;
}
