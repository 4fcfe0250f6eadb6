// The station thread both agents run: it registers with the wireless driver
// over netlink, receives the driver's messages one at a time, decodes each
// into a station event and hands joins and leaves to its agent. What an
// agent does with an event, and how it meets a socket that fails, is the
// agent's own and comes in a StationSource.
#pragma once

#include <cstddef>
#include <cstdint>

#include "station_event.h"

// One agent's side of the station thread. The functions are called on the
// station thread; they lock what they share themselves.
struct StationSource {
    // Takes one join or leave event.
    void (*handle)(const StationEvent &ev);
    // The netlink socket could not be opened (the driver printed why); the
    // thread ends after this. May be null.
    void (*open_failed)();
    // A receive failed or found the peer closed: true to receive again,
    // false to end the thread. A socket that lost events is not a failure:
    // it goes to `events_lost`.
    bool (*receive_failed)();
    // The socket's queue overflowed and events were lost (ENOBUFS). Called
    // once the messages it still held have gone to `handle`, so the driver's
    // station table is newer than every event handled: the agent brings its
    // stations back to that table. May be null.
    void (*events_lost)();
};

// Messages taken from the socket after a loss before the agent resyncs: a
// bound, so that a driver that never stops sending still gets a resync.
constexpr int kMaxDrainAfterLoss = 1024;

// The station thread's body: detaches the calling thread, opens and binds
// the netlink socket on the thread's own port, registers, then hands every
// event to `src` until `src.receive_failed` ends it. Returns null.
void *station_source_run(const StationSource &src);

// After a loss: hands what the socket still holds (without waiting) to
// `src.handle`, a further loss meanwhile included, then calls
// `src.events_lost`.
void station_source_recover(const StationSource &src, int fd, uint8_t *buf, std::size_t size);

// Decodes the message `msg` of `len` bytes (as received into the zeroed
// buffer) and hands it to `src.handle`; anything but a join or a leave is
// dropped here.
void station_source_deliver(const StationSource &src, const uint8_t *msg, std::size_t len);

// Receives the next message into `buf`, zeroed first: its length, or 0 when
// `src.receive_failed` ended the receiving. A report of lost events is met
// here (station_source_recover) and the receiving goes on.
std::size_t station_source_receive(const StationSource &src, int fd, uint8_t *buf,
                                   std::size_t size);
