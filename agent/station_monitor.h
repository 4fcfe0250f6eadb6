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
// Applies one received netlink message of `len` bytes to the list and the
// station file; takes netlink_mutex itself.
void nl_handle_message(const uint8_t *msg, size_t len);
