#include "station_events.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "encode.h"
#include "fakewifi_abi.h"
#include "station_table.h"

namespace sandbox {

EventSender::EventSender(const std::string &dir)
    : path_(dir + "/" FAKEWIFI_EVENTS_SOCK),
      fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      queue_(dir) {
    sockaddr_un addr{};
    std::string problem;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) {
        problem = "no socket for " + path_;
    } else {
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            problem = "no agent on " + path_ + ": " + strerror(errno);
    }
    if (problem.empty()) return;
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error(problem);
}

EventSender::~EventSender() {
    if (fd_ >= 0) close(fd_);
}

bool EventSender::send(bool join, uint32_t n, int wait_ms) {
    fakewifi::StationEvent ev = station_event(numbered_station(n), join);
    ev.ssid = "flood";
    ev.hostname = "sta" + std::to_string(n);
    std::string bytes = fakewifi::encode_event(ev);
    if (!queue_.admit()) return false;
    for (;;) {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT) ==
            static_cast<ssize_t>(bytes.size()))
            return true;
        struct pollfd p = {fd_, POLLOUT, 0};
        if ((errno != EAGAIN && errno != EINTR) || poll(&p, 1, wait_ms) <= 0) break;
    }
    queue_.withdraw();
    return false;
}

}  // namespace sandbox
