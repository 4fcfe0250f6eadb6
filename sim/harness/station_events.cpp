/*
 * Sends a fake driver's station events straight to an agent over its Unix datagram socket, keeping
 * the driver's station table in step. EventSender connects once in its constructor. Each send
 * first takes a place through fakewifi::EventQueue and gives it back when the datagram cannot be
 * sent. station_burst toggles numbered stations, changing the table under its lock before each
 * event, and returns the MACs it left online. The other functions turn agent output and the
 * expected set into MAC texts that can be compared.
 */
#include "station_events.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
    // The path must fit sun_path together with its NUL, hence >=; a failed socket() and a path
    // that is too long share one message.
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) {
        problem = "no socket for " + path_;
    } else {
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            problem = "no agent on " + path_ + ": " + strerror(errno);
    }
    if (problem.empty()) return;
    // A constructor that throws runs no destructor, so the socket is closed here before throwing.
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
    // A full queue refuses at once, before any send.
    if (!queue_.admit()) return false;
    // Sends without blocking; on EAGAIN or EINTR it polls up to wait_ms for room and tries again.
    // Any other error or a poll timeout gives the place back.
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

std::multiset<std::string> station_file_macs(const std::string &text) {
    std::multiset<std::string> macs;
    // Each "mac:" yields the 17 characters right after it, the length of "02:00:00:01:02:03". The
    // multiset keeps duplicates, so a station listed twice shows twice.
    for (size_t at = text.find("mac:"); at != std::string::npos; at = text.find("mac:", at + 1))
        macs.insert(text.substr(at + 4, 17));
    return macs;
}

std::string numbered_mac(uint32_t n) {
    char text[24];
    // For n = 0x010203 this gives "02:00:00:01:02:03"; bits above the low 24 are dropped.
    std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", (n >> 16) & 0xFF, (n >> 8) & 0xFF,
                  n & 0xFF);
    return text;
}

std::set<std::string> station_burst(const std::string &dir, uint32_t stations, int events) {
    EventSender sender(dir);
    std::set<uint32_t> online;
    for (int i = 0; i < events; ++i) {
        // A stride prime to the count visits every station, in an order that
        // mixes joins and leaves once the first round is in.
        const uint32_t n = static_cast<uint32_t>(i) * 7u % stations;
        // With stations = 10, i = 0..9 gives 0, 7, 4, 1, 8, 5, 2, 9, 6, 3, all joins; i = 10 gives
        // 0 again, now a leave.
        const bool join = online.count(n) == 0;
        std::string error;
        // The table changes before the event is sent; a failure throws, ending the burst, and the
        // sender's destructor closes its socket.
        if (!update_stations(
                dir,
                [&](std::vector<fakewifi::Station> &all) {
                    const fakewifi::Station s = numbered_station(n);
                    if (join) {
                        all.push_back(s);
                        return;
                    }
                    // A leave removes only the first entry with that MAC.
                    for (auto it = all.begin(); it != all.end(); ++it)
                        if (it->entry.mac == s.entry.mac) {
                            all.erase(it);
                            break;
                        }
                },
                error))
            throw std::runtime_error(error);
        // `online` follows what was sent, not what arrived: send's result is ignored.
        if (join)
            online.insert(n);
        else
            online.erase(n);
        sender.send(join, n);
    }
    std::set<std::string> macs;
    for (uint32_t n : online) macs.insert(numbered_mac(n));
    return macs;
}

// A MAC heard as offline and absent from `online` passes; one that is online must have been heard,
// and heard as online.
bool says_online(const std::map<std::string, bool> &word, const std::set<std::string> &online) {
    for (auto &kv : word)
        if (kv.second != (online.count(kv.first) > 0)) return false;
    for (auto &mac : online)
        if (!word.count(mac)) return false;
    return true;
}

}  // namespace sandbox
