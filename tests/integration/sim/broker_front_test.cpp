// The broker front of the recovery scenarios, from a client's side: it
// relays MQTT to a real broker and notes whether and when the broker
// answered each relayed connection, answers in its fault modes with exactly the
// bytes of the mode, drops SYNs and silences connections while blackholed,
// refuses while closed, and counts what it accepted. A mode that quietly
// did something else would let an agent pass a fault it never met.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "broker.h"
#include "broker_front.h"
#include "wait_until.h"

namespace {

using sandbox::Broker;
using sandbox::BrokerFront;

// CONNECT of MQTT 3.1.1, clean session, empty client id, keep-alive 60 s.
const std::string kConnect("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14);
const std::string kConnackAccepted("\x20\x02\x00\x00", 4);
const std::string kPingreq("\xc0\x00", 2);
const std::string kPingresp("\xd0\x00", 2);

// A connection to the port within `timeout_ms`; -1 with errno
// ECONNREFUSED or ETIMEDOUT.
int dial(int port, int timeout_ms = 2000) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = sandbox::loopback_address(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, timeout_ms) != 1) {
        close(fd);
        errno = ETIMEDOUT;
        return -1;
    }
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// What arrives within `timeout_ms`, up to `most` bytes or the end of the
// stream.
std::string read_for(int fd, size_t most, int timeout_ms) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < most) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) break;
        char buf[512];
        ssize_t n = recv(fd, buf, std::min(sizeof buf, most - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The stream ends (closed or reset) within the time, whatever else arrives
// before.
bool ended(int fd, int timeout_ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) return false;
        char buf[512];
        if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
}

// A connection through the front, accepted by the broker.
int mqtt_session(int port) {
    int fd = dial(port);
    if (fd < 0) return -1;
    send(fd, kConnect.data(), kConnect.size(), MSG_NOSIGNAL);
    if (read_for(fd, 4, 3000) != kConnackAccepted) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(BrokerFront, RelaysToTheBrokerAndCountsWhatItAccepts) {
    Broker broker;
    BrokerFront front(broker.port());
    int fd = mqtt_session(front.port());
    ASSERT_GE(fd, 0);
    send(fd, kPingreq.data(), kPingreq.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_for(fd, 2, 3000), kPingresp);
    EXPECT_EQ(front.accepts().size(), 1u);

    ASSERT_EQ(front.relays().size(), 1u);
    EXPECT_TRUE(front.relays()[0].answered);

    // The broker's end going away reaches the client.
    front.drop_connections();
    EXPECT_TRUE(ended(fd));
    close(fd);
    EXPECT_TRUE(front.relays()[0].ended);

    // A frozen broker takes the connection and answers nothing: the relay
    // stays unanswered until the client gives up.
    broker.freeze();
    fd = dial(front.port());
    ASSERT_GE(fd, 0);
    send(fd, kConnect.data(), kConnect.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_for(fd, 4, 500), "");
    close(fd);
    EXPECT_TRUE(sandbox::wait_until([&] { return front.relays().at(1).ended; }, 3000));
    EXPECT_FALSE(front.relays().at(1).answered);
    broker.thaw();

    // A connection the backend refuses is accepted, then reset (the reset
    // may come before the dial has looked at its connect).
    broker.kill();
    errno = 0;
    fd = dial(front.port());
    if (fd >= 0) {
        EXPECT_TRUE(ended(fd));
        close(fd);
    } else {
        EXPECT_EQ(errno, ECONNRESET);
    }
    EXPECT_EQ(front.accepts().size(), 3u);
    EXPECT_EQ(front.relays().size(), 2u) << "a refused connection is no relay";
}

TEST(BrokerFront, AnswersEachConnectionAsItsFaultModeSays) {
    Broker broker;
    BrokerFront front(broker.port());
    int relayed = mqtt_session(front.port());
    ASSERT_GE(relayed, 0);
    struct Mode {
        std::function<void()> set;
        std::string reply;
    };
    const Mode modes[] = {
        {[&] { front.connack(5); }, std::string("\x20\x02\x00\x05", 4)},
        {[&] { front.connack(6); }, std::string("\x20\x02\x00\x06", 4)},
        {[&] { front.garbage(); }, std::string("\x00\xff\xff\xff\xff", 5)},
        {[&] { front.http(); }, "HTTP/1.1 400 Bad Request\r\n"},
    };
    bool first = true;
    for (const Mode &m : modes) {
        m.set();
        if (first) {
            EXPECT_TRUE(ended(relayed)) << "relayed connections end with a fault mode";
        }
        first = false;
        int fd = dial(front.port());
        ASSERT_GE(fd, 0);
        send(fd, kConnect.data(), kConnect.size(), MSG_NOSIGNAL);
        EXPECT_EQ(read_for(fd, m.reply.size(), 3000), m.reply);
        EXPECT_TRUE(ended(fd));
        close(fd);
    }
    close(relayed);
    front.forward();
    int fd = mqtt_session(front.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST(BrokerFront, BlackholeDropsSynsAndSilencesConnectionsUntilForwardingAgain) {
    Broker broker;
    BrokerFront front(broker.port());
    int fd = mqtt_session(front.port());
    ASSERT_GE(fd, 0);

    front.blackhole();
    send(fd, kPingreq.data(), kPingreq.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_for(fd, 2, 1500), "") << "an established connection goes silent";
    errno = 0;
    EXPECT_EQ(dial(front.port(), 1500), -1) << "a SYN is answered";
    EXPECT_EQ(errno, ETIMEDOUT);

    front.forward();
    EXPECT_EQ(read_for(fd, 2, 3000), kPingresp) << "the silent connection carries on";
    close(fd);
    fd = mqtt_session(front.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_EQ(front.accepts().size(), 2u) << "the front's own fillers are not counted";
}

TEST(BrokerFront, ClosedRefusesConnectsAndOpensAgainOnTheSamePort) {
    Broker broker;
    BrokerFront front(broker.port());
    const int port = front.port();
    front.closed();
    errno = 0;
    EXPECT_EQ(dial(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    front.forward();
    EXPECT_EQ(front.port(), port);
    int fd = mqtt_session(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_EQ(front.accepts().size(), 1u);
}

}  // namespace
