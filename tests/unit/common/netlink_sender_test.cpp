// The station thread takes from its netlink socket only what the kernel
// sends (sender port 0): a local process that finds the agent's port could
// otherwise forge joins and leaves. Shown on real sockets of the routing
// protocol, where any process may send to another's port and the kernel
// answers a request from port 0 (a link dump, which qemu's user mode also
// passes on in the target's tests).
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "wifi_driver.h"

namespace {

struct Socket {
    Socket() : fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        sockaddr_nl self{};
        self.nl_family = AF_NETLINK;
        bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self);  // the kernel picks the port
    }
    ~Socket() { close(fd); }
    uint32_t port() const {
        sockaddr_nl self{};
        socklen_t len = sizeof self;
        getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len);
        return self.nl_pid;
    }
    // A message of `type` to `to` (0: the kernel) with an empty link
    // request as its payload.
    bool send_to(uint32_t to, uint16_t type, uint16_t flags = NLM_F_REQUEST) const {
        struct {
            nlmsghdr h;
            ifinfomsg link;
        } m{};
        m.h.nlmsg_len = sizeof m;
        m.h.nlmsg_type = type;
        m.h.nlmsg_flags = flags;
        m.h.nlmsg_pid = port();
        sockaddr_nl dest{};
        dest.nl_family = AF_NETLINK;
        dest.nl_pid = to;
        return sendto(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&dest), sizeof dest) ==
               static_cast<ssize_t>(sizeof m);
    }
    int fd;
};

TEST(NetlinkSender, MessagesFromOtherSendersAreDroppedCountedAndToldByDoublings) {
    Socket agent, forger;
    ASSERT_GE(agent.fd, 0) << std::strerror(errno);
    ASSERT_GE(forger.fd, 0);
    const unsigned long before = netlink_foreign_dropped();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(forger.send_to(agent.port(), NLMSG_NOOP));
    ASSERT_TRUE(agent.send_to(0, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP));  // the kernel answers

    unsigned char buf[16384];
    testing::internal::CaptureStdout();
    ssize_t n = netlink_recv_from_kernel(agent.fd, buf, sizeof buf, true);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(n, static_cast<ssize_t>(sizeof(nlmsghdr)));
    nlmsghdr h;
    std::memcpy(&h, buf, sizeof h);
    EXPECT_EQ(h.nlmsg_type, RTM_NEWLINK) << "the kernel's answer, after the forgeries";
    EXPECT_EQ(netlink_foreign_dropped() - before, 5u);
    // The 1st, 2nd and 4th drop of the process are told (none before this test).
    ASSERT_EQ(before, 0u);
    const std::string port = std::to_string(forger.port());
    EXPECT_EQ(out, "netlink message from port " + port +
                       " dropped (1 from other senders so far)\n"
                       "netlink message from port " +
                       port +
                       " dropped (2 from other senders so far)\n"
                       "netlink message from port " +
                       port + " dropped (4 from other senders so far)\n");

    // The rest of the kernel's answer is taken as it is.
    while (netlink_recv_from_kernel(agent.fd, buf, sizeof buf, false) > 0) {
    }
    EXPECT_EQ(netlink_foreign_dropped() - before, 5u);

    // Without waiting: a forgery alone leaves nothing to take.
    ASSERT_TRUE(forger.send_to(agent.port(), NLMSG_NOOP));
    testing::internal::CaptureStdout();
    errno = 0;
    EXPECT_EQ(netlink_recv_from_kernel(agent.fd, buf, sizeof buf, false), -1);
    EXPECT_EQ(errno, EAGAIN);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(netlink_foreign_dropped() - before, 6u);
}

}  // namespace
