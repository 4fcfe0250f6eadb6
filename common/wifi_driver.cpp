/*
 * Holds the Linux driver table. It opens and binds the netlink socket with a larger receive buffer
 * and sends to kernel port 0. It receives only messages whose sender is the kernel, and reads the
 * station table through an ioctl on a short-lived datagram socket. current_driver is an atomic
 * pointer that each wifi_driver() call reads; wifi_set_driver swaps it, and null restores the
 * Linux table.
 */
#include "wifi_driver.h"

#include <linux/netlink.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "station_layout.h"

namespace {

// Closes its descriptor on every early return; release hands it over so the successful path keeps
// it open.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

sockaddr_nl netlink_address(uint32_t port) {
    sockaddr_nl addr;
    std::memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    // On bind this is the agent's own port; with 0 it addresses the kernel as the destination of a
    // send.
    addr.nl_pid = port;
    addr.nl_groups = 0;
    return addr;
}

// Beyond net.core.rmem_max only with CAP_NET_ADMIN (the agents run as root
// on the AP); otherwise the system's limit stands. The default stays when
// both are refused.
void enlarge_receive_buffer(int fd) {
    const int size = kNetlinkReceiveBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int linux_nl_open(uint32_t port) {
    Socket s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, station_layout::kNetlinkProtocol));
    if (s.get() < 0) {
        std::printf("error getting socket: %s", std::strerror(errno));
        return -1;
    }
    sockaddr_nl addr = netlink_address(port);
    // On this return Socket's destructor closes the new descriptor.
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) return -1;
    enlarge_receive_buffer(s.get());
    return s.release();
}

// A one-buffer message with a netlink peer address.
msghdr netlink_msghdr(sockaddr_nl *peer, iovec *iov) {
    msghdr hdr{};
    hdr.msg_name = peer;
    // The full size lets recvmsg fill in the sender's address; on a send the same field names the
    // destination.
    hdr.msg_namelen = sizeof *peer;
    hdr.msg_iov = iov;
    hdr.msg_iovlen = 1;
    return hdr;
}

ssize_t linux_nl_send(int fd, const void *msg, size_t len) {
    sockaddr_nl kernel = netlink_address(0);
    iovec iov{const_cast<void *>(msg), len};
    msghdr hdr = netlink_msghdr(&kernel, &iov);
    return sendmsg(fd, &hdr, 0);
}

std::atomic<unsigned long> foreign_dropped{0};

// Counts a message that did not come from the kernel; the 1st, 2nd, 4th,
// 8th ... are told, so that a flood prints a line per doubling.
void drop_foreign(uint32_t port) {
    unsigned long n = ++foreign_dropped;
    // n & (n - 1) is zero only for powers of two: n = 8 gives 8 & 7 = 0 and prints, n = 6 gives 6
    // & 5 = 4 and stays silent.
    if ((n & (n - 1)) == 0)
        std::printf("netlink message from port %u dropped (%lu from other senders so far)\n",
                    static_cast<unsigned>(port), n);
}

bool from_kernel(const msghdr &hdr, const sockaddr_nl &from) {
    // from starts zeroed, so an address the kernel did not fill would read as port 0; the length
    // check keeps that from passing as the kernel.
    return hdr.msg_namelen >= sizeof from && from.nl_family == AF_NETLINK && from.nl_pid == 0;
}

}  // namespace

ssize_t netlink_recv_from_kernel(int fd, void *buf, size_t size, bool wait) {
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buf, size};
        msghdr hdr = netlink_msghdr(&from, &iov);
        ssize_t n = recvmsg(fd, &hdr, wait ? 0 : MSG_DONTWAIT);
        // Errors and a closed peer pass straight back; only a positive length has its sender
        // checked.
        if (n <= 0 || from_kernel(hdr, from)) return n;
        drop_foreign(from.nl_pid);
        // Zeroed again so the next message lands on zeros, as receive_one's first receive did.
        std::memset(buf, 0, size);
    }
}

unsigned long netlink_foreign_dropped() {
    return foreign_dropped.load();
}

namespace {

ssize_t linux_nl_recv(int fd, void *buf, size_t size, bool wait) {
    return netlink_recv_from_kernel(fd, buf, size, wait);
}

void linux_nl_close(int fd) {
    close(fd);
}

long linux_station_table(const char *ifname, uint8_t *buf, size_t size) {
    Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return kTableNoSocket;
    iwreq req;
    std::memset(&req, 0, sizeof req);
    // A name must leave room for the terminator in the 16-byte ifr_name: 15 characters fit, 16 are
    // refused.
    if (std::strlen(ifname) >= sizeof req.ifr_name) return kTableNameTooLong;
    std::strncpy(req.ifr_name, ifname, sizeof req.ifr_name - 1);
    req.u.data.pointer = buf;
    req.u.data.length = static_cast<__u16>(size);
    req.u.data.flags = 0;
    if (ioctl(s.get(), station_layout::kStationTableIoctl, &req) < 0) return kTableIoctlFailed;
    // On success the driver has rewritten the length to the bytes it filled.
    return req.u.data.length;
}

const WifiDriverOps kLinuxDriver = {linux_nl_open, linux_nl_send, linux_nl_recv, linux_nl_close,
                                    linux_station_table};

std::atomic<const WifiDriverOps *> current_driver{&kLinuxDriver};

}  // namespace

const WifiDriverOps &wifi_driver() {
    return *current_driver.load();
}

void wifi_set_driver(const WifiDriverOps *ops) {
    current_driver.store(ops ? ops : &kLinuxDriver);
}
