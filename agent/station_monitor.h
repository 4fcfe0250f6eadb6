// The station monitor: the station list headed by NLhead (station_list.h),
// kept by the detached station thread from the wireless driver's join and
// leave events (netlink protocol 22, common/station_source.h). Also keeps
// /tmp/sta_mac_ip for other firmware programs (common/station_file.h).
//
// Locking: every user of the list, its records and rings, STAflag and the
// station counts holds netlink_mutex; nl_handle_message locks by itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "station_file.h"
#include "station_list.h"

extern NLnode *NLhead;
extern pthread_mutex_t netlink_mutex;
// 1 = the list may have changed since the run state last looked.
extern std::atomic<int> STAflag;

// Creates the list head and starts the station thread: 0 when it started.
int netlink_loop_start();
// Creates the zeroed head record in NLhead (an existing head is emptied and
// kept, so a second start-up does not leak the first list).
void initNLlist();
// The station thread: registers with the driver, then applies every event
// it receives until the socket fails.
void *_nl_thread_main(void *);
// The station file's line format and its write error.
extern const StationFileFormat kStationFile;

// Applies one received netlink message of `len` bytes to the list and the
// station file; takes netlink_mutex itself.
void nl_handle_message(const uint8_t *msg, size_t len);
// Applies one join or leave event (the same, decoded); takes netlink_mutex.
void nl_handle_event(const StationEvent &ev);
// After the netlink socket lost events (station_resync.cpp): brings the list
// and the station file back to the driver's station tables, through the
// events that were lost, so each difference follows the list's own rules:
// - a record online (type 0 or 1) whose station the driver no longer lists
//   on its radio and WLAN takes a leave (a reported one is then reported
//   gone, one never reported is removed);
// - a left record (type 2) the driver lists again takes a join (back to 0,
//   nothing reported);
// - a station the driver lists without a record takes a join, with the
//   address of its line in the station file, or "0.0.0.0" without one (the
//   record then takes the address of the station's next event);
// then the file keeps one line for each online record the driver lists and
// none for other stations. One log line tells the counts: "station events
// lost, resynchronised from the driver: N gone, M added". Takes
// netlink_mutex itself, never across an event.
void nl_resync_stations();
