#include "station_source.h"

#include <pthread.h>

#include <cstring>

#include "station_layout.h"
#include "station_probe.h"
#include "wifi_driver.h"

void station_source_deliver(const StationSource &src, const uint8_t *msg, std::size_t len) {
    StationEvent ev;
    if (decode_station_event(msg, len, &ev)) src.handle(ev);
}

std::size_t station_source_receive(const StationSource &src, int fd, uint8_t *buf,
                                   std::size_t size) {
    for (;;) {
        std::memset(buf, 0, size);
        ssize_t n = wifi_driver().nl_recv(fd, buf, size);
        if (n > 0) return static_cast<std::size_t>(n);
        if (!src.receive_failed()) return 0;
    }
}

void *station_source_run(const StationSource &src) {
    pthread_detach(pthread_self());
    uint32_t port = own_netlink_port();
    NetlinkSocket sock(wifi_driver().nl_open(port));
    if (sock.get() < 0) {
        if (src.open_failed) src.open_failed();
        return nullptr;
    }
    send_registration(sock.get(), port);
    uint8_t buf[station_layout::kRecvBufferSize];
    while (std::size_t n = station_source_receive(src, sock.get(), buf, sizeof buf))
        station_source_deliver(src, buf, n);
    return nullptr;
}
