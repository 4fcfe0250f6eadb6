/*
 * Holds the station thread's receive loop. station_source_run opens and registers the socket, then
 * station_source_receive waits for each message. It turns ENOBUFS into station_source_recover,
 * which drains without waiting and then calls events_lost. Every message reaches the agent's
 * handle through station_source_deliver.
 */
#include "station_source.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "station_layout.h"
#include "station_probe.h"
#include "wifi_driver.h"

void station_source_deliver(const StationSource &src, const uint8_t *msg, std::size_t len) {
    StationEvent ev;
    // A message that does not decode is dropped without notice.
    if (decode_station_event(msg, len, &ev)) src.handle(ev);
}

namespace {

ssize_t receive_one(int fd, uint8_t *buf, std::size_t size, bool wait) {
    // Zeroed before every receive, so a short message is never decoded with bytes left over from a
    // longer one.
    std::memset(buf, 0, size);
    return wifi_driver().nl_recv(fd, buf, size, wait);
}

}  // namespace

void station_source_recover(const StationSource &src, int fd, uint8_t *buf, std::size_t size) {
    for (int i = 0; i < kMaxDrainAfterLoss; ++i) {
        ssize_t n = receive_one(fd, buf, size, false);
        if (n > 0)
            station_source_deliver(src, buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != ENOBUFS)
            break;  // nothing left (any other failure meets the next receive)
    }
    // Called even when the drain found nothing.
    if (src.events_lost) src.events_lost();
}

std::size_t station_source_receive(const StationSource &src, int fd, uint8_t *buf,
                                   std::size_t size) {
    for (;;) {
        ssize_t n = receive_one(fd, buf, size, true);
        if (n > 0) return static_cast<std::size_t>(n);
        // After a recovery the loop waits again; a closed peer or any other error goes to
        // receive_failed.
        if (n < 0 && errno == ENOBUFS)
            station_source_recover(src, fd, buf, size);
        else if (!src.receive_failed())
            return 0;
    }
}

void *station_source_run(const StationSource &src) {
    // Detached, so nobody joins the thread; NetlinkSocket closes the descriptor on every return.
    pthread_detach(pthread_self());
    uint32_t port = own_netlink_port();
    NetlinkSocket sock(wifi_driver().nl_open(port));
    if (sock.get() < 0) {
        if (src.open_failed) src.open_failed();
        return nullptr;
    }
    send_registration(sock.get(), port);
    uint8_t buf[station_layout::kRecvBufferSize];
    // The loop ends only when station_source_receive returns 0.
    while (std::size_t n = station_source_receive(src, sock.get(), buf, sizeof buf))
        station_source_deliver(src, buf, n);
    return nullptr;
}
