/*
 * Keeps the station list and the station file in step with the driver's join and leave events. The
 * station thread runs station_source_run with kStationSource, which hands decoded events to
 * nl_handle_event and resynchronises through nl_resync_stations; nl_handle_message pushes a raw
 * message through the same source. Each event is applied under netlink_mutex in a fixed order: the
 * list's admission check, then a probe record, then the file and the merge. STAflag is set after
 * every event, even one the list drops.
 */
#include "station_monitor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "debug_log.h"
#include "locks.h"
#include "station_source.h"

NLnode *NLhead = nullptr;
pthread_mutex_t netlink_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> STAflag{0};

const StationFileFormat kStationFile = {StationLineFormat::kRadioWlanMacIp,
                                        "save sta mac ip error"};

namespace {

pthread_t nl_thread;  // the station thread

// A join rewrites the station's line; a leave removes it.
void keep_station_file(const StationEvent &ev) {
    const StationLine line = station_line_of(ev);
    if (ev.type == kStationJoined) {
        station_file_drop_mac(ev.mac);
        station_file_append(kStationFile, line);
    } else {
        station_file_drop_line(kStationFile.line, line);
    }
}

void open_failed() {
    FW_LOG("lnetlink", "netlink init error\n");
}

// Station events are no longer followed until the agent restarts.
bool receive_failed() {
    std::puts("-------------netlink error!-------------");
    return false;
}

constexpr StationSource kStationSource = {nl_handle_event, open_failed, receive_failed,
                                          nl_resync_stations};

}  // namespace

void nl_handle_event(const StationEvent &ev) {
    MutexLock lock(netlink_mutex);
    if (station_list_takes(NLhead, ev)) {
        if (StationRecord probe = station_probe(ev)) {
            // The file is written only once the probe exists, so an event the list cannot take
            // leaves the file as it was.
            keep_station_file(ev);
            station_list_merge(NLhead, std::move(probe));
        }
    }
    STAflag = 1;
}

void nl_handle_message(const uint8_t *msg, size_t len) {
    station_source_deliver(kStationSource, msg, len);
}

void *_nl_thread_main(void *) {
    return station_source_run(kStationSource);
}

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
    if (pthread_mutex_init(&netlink_mutex, nullptr) != 0) {
        FW_LOG("lnetlink", "init metux error\n");
        std::exit(1);
    }
    return pthread_create(&nl_thread, nullptr, _nl_thread_main, nullptr) == 0 ? 0 : 1;
}
