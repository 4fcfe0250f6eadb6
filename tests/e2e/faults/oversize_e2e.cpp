// A publish far over the agents' 64 KiB bound, refused by the broker: its
// max_packet_size (sandbox::kMaxPacketSize) makes it drop the publisher
// once it has read the packet's length, so the agent's MQTT library, which
// would read the whole packet before the agent could drop it, never sees a
// byte of it. Each agent's peak resident memory (VmHWM) is printed before
// and after as "[oversize] ...".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "rigs.h"

namespace faults {
namespace {

// MQTT's remaining length: seven bits a byte, lowest first.
std::string remaining_length(size_t n) {
    std::string out;
    do {
        unsigned char b = n % 128;
        n /= 128;
        if (n) b |= 0x80;
        out += static_cast<char>(b);
    } while (n);
    return out;
}

std::string with_length(const std::string &s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
}

// A socket to 127.0.0.1:port; its reads give up after 2 s.
int dial(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = sandbox::loopback_address(port);
    timeval two_s{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &two_s, sizeof two_s);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool send_all(int s, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = send(s, data, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

struct Attempt {
    bool connected = false;  // CONNACK accepted
    size_t taken = 0;        // payload bytes the socket took
    bool refused = false;    // the broker closed the connection
};

// An MQTT 3.1.1 client on a bare socket: connects as `id`, announces a QoS 0
// publish of `size` bytes on `topic` and streams the payload until it is
// all sent or the broker closes the connection. Nothing of that size is
// ever held in memory.
Attempt publish_oversize(int port, const std::string &id, const std::string &topic, size_t size) {
    Attempt a;
    int s = dial(port);
    if (s < 0) return a;
    std::string connect = std::string("\x00\x04MQTT\x04\x02\x00\x1e", 10) + with_length(id);
    connect = "\x10" + remaining_length(connect.size()) + connect;
    char connack[4] = {};
    a.connected = send_all(s, connect.data(), connect.size()) &&
                  recv(s, connack, sizeof connack, MSG_WAITALL) == 4 && connack[0] == 0x20 &&
                  connack[3] == 0;
    std::string header = "\x30" + remaining_length(2 + topic.size() + size) + with_length(topic);
    const std::vector<char> chunk(64 * 1024, 'x');
    bool open = a.connected && send_all(s, header.data(), header.size());
    while (open && a.taken < size) {
        size_t n = std::min(chunk.size(), size - a.taken);
        open = send_all(s, chunk.data(), n);
        if (open) a.taken += n;
    }
    // All sent: a broker that took it keeps the connection (the read times out).
    char byte;
    ssize_t got = open ? recv(s, &byte, 1, 0) : 0;
    a.refused = a.connected && (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK));
    close(s);
    return a;
}

// The process's peak resident set in kB, or -1.
long vm_hwm_kb(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// What would show a payload of that size had reached the agent: its peak
// would grow by about the payload's size.
constexpr long kMaxPeakRiseKb = 1000;

class Oversize : public ::testing::TestWithParam<std::string> {
  protected:
    std::unique_ptr<Rig> rig = make_rig(GetParam());
};

TEST_P(Oversize, PublishOfHundredMebibytesIsRefusedByTheBrokerAndLeavesThePeak) {
    Rig &r = *rig;
    r.start();
    ASSERT_TRUE(r.wait_runs(1)) << r.log();
    ASSERT_TRUE(r.answers()) << r.log();
    const long before = vm_hwm_kb(r.pid());
    ASSERT_GT(before, 0);

    const size_t size = size_t{100} << 20;
    Attempt a = publish_oversize(r.broker.port(), "oversize", r.inbound_topic(), size);
    ASSERT_TRUE(a.connected) << r.broker.log();
    EXPECT_TRUE(a.refused) << a.taken << " bytes taken";
    EXPECT_LT(a.taken, size);
    EXPECT_TRUE(has(r.broker.log(), "Client oversize disconnected due to oversize packet"))
        << r.broker.log();

    // A request answered after the attempt: anything forwarded would have
    // come before its answer.
    ASSERT_TRUE(r.answers()) << r.log();
    EXPECT_TRUE(r.running());
    EXPECT_FALSE(has(r.log(), "message of " + std::to_string(size) + " bytes"));
    const long after = vm_hwm_kb(r.pid());
    std::cout << "[oversize] " << r.name() << ": 100 MiB publish, "
              << (a.refused ? "refused by the broker after " : "taken by the broker: ")
              << a.taken / 1024 << " KiB sent; VmHWM before " << before << " kB, after " << after
              << " kB" << std::endl;
    EXPECT_LT(after - before, kMaxPeakRiseKb);
}

std::string agent_name(const ::testing::TestParamInfo<std::string> &info) {
    return info.param;
}

INSTANTIATE_TEST_SUITE_P(BothAgents, Oversize, ::testing::Values("Fenwire", "ostrel"), agent_name);

}  // namespace
}  // namespace faults
