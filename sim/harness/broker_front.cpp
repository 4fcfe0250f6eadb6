#include "broker_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "broker.h"
#include "wait_until.h"

namespace sandbox {

namespace {

// The backlog of the listener while it takes connections.
constexpr int kBacklog = 64;
// What a direction buffers before it stops reading its source.
constexpr size_t kMaxBuffered = 64 * 1024;
// How long a relay waits for the backend to take the connection (a frozen
// broker's kernel still does, until its own backlog is full).
constexpr int kBackendConnectSeconds = 3;

// A connection nobody reads from is reset on close; set that way on purpose
// when the other side was reset.
void close_reset(int fd) {
    if (fd < 0) return;
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// A blocking connect to the backend, bounded in time; -1 when refused or late.
int connect_backend(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{kBackendConnectSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = loopback_address(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    set_nonblocking(fd);
    return fd;
}

const std::string kGarbage("\x00\xff\xff\xff\xff not an MQTT packet\r\n", 26);
const std::string kHttp =
    "HTTP/1.1 400 Bad Request\r\nServer: nginx\r\nContent-Type: text/html\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

// One accepted connection: relayed to the backend, or waiting for its first
// bytes to be answered in a fault mode.
struct BrokerFront::Conn {
    int client = -1;
    int backend = -1;
    bool answering = false;
    std::string reply;  // what an answering connection gets
    std::string up, down;
    bool up_eof = false, down_eof = false;
    bool up_shut = false, down_shut = false;
    bool dead = false;
    size_t relay = SIZE_MAX;  // its entry in relays_
    bool answered = false;
    ~Conn() {
        close_fd(client);
        close_fd(backend);
    }
};

BrokerFront::BrokerFront(int backend_port) : backend_port_(backend_port) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    open_listener();
    if (listener_ < 0) {
        close(wake_[0]);
        close(wake_[1]);
        throw std::runtime_error("the broker front cannot listen");
    }
    thread_ = std::thread([this] { run(); });
}

BrokerFront::~BrokerFront() {
    stop_ = true;
    char b = 0;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
    conns_.clear();
    for (int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void BrokerFront::forward() {
    set_mode(Mode::forward, 0, false);
}
void BrokerFront::connack(int code) {
    set_mode(Mode::connack, code, true);
}
void BrokerFront::garbage() {
    set_mode(Mode::garbage, 0, true);
}
void BrokerFront::http() {
    set_mode(Mode::http, 0, true);
}
void BrokerFront::drop_connections() {
    set_mode(Mode::forward, 0, true);
}
void BrokerFront::blackhole() {
    set_mode(Mode::blackhole, 0, false);
}
void BrokerFront::closed() {
    set_mode(Mode::closed, 0, false);
}

std::vector<BrokerFront::TimePoint> BrokerFront::accepts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepts_;
}

std::vector<BrokerFront::Relay> BrokerFront::relays() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return relays_;
}

void BrokerFront::note_relay(const Conn &c, bool answered, bool ended) {
    if (c.relay == SIZE_MAX) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Relay &r = relays_[c.relay];
    const auto now = std::chrono::steady_clock::now();
    if (answered && !r.answered) {
        r.answered = true;
        r.answered_at = now;
    }
    if (ended && !r.ended) {
        r.ended = true;
        r.ended_at = now;
    }
}

// Hands the mode to the loop thread and waits until it is in effect.
void BrokerFront::set_mode(Mode m, int code, bool drop) {
    unsigned gen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = m;
        wanted_code_ = code;
        drop_ = drop;
        gen = ++generation_;
    }
    char b = 0;
    (void)!write(wake_[1], &b, 1);
    wait_until([&] { return applied_.load() >= gen; }, 10000);
}

void BrokerFront::open_listener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback_address(port_);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, kBacklog) != 0) {
        close(fd);
        return;
    }
    // Set before the loop thread starts; a reopened listener has the same.
    if (port_ == 0) port_ = local_port(fd);
    listener_ = fd;
}

// The listener's accept queue made full by connections of the front's own
// that it does not accept: with a backlog of 0 the queue holds one, and the
// kernel drops every further SYN.
void BrokerFront::fill_accept_queue() {
    if (listener_ < 0) return;
    listen(listener_, 0);
    for (int i = 0; i < 2; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        sockaddr_in a = loopback_address(port_);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers_.push_back(fd);
        filler_ports_.push_back(local_port(fd));
    }
}

void BrokerFront::drain_accept_queue() {
    if (listener_ >= 0) listen(listener_, kBacklog);
    for (int fd : fillers_) close_reset(fd);
    fillers_.clear();
    // The fillers' accepted ends come out of the queue first and are closed;
    // a client's connection that made it in is taken in the new mode.
    accept_one();
    filler_ports_.clear();
}

void BrokerFront::apply_mode() {
    Mode m;
    int code;
    bool drop;
    unsigned gen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        m = wanted_;
        code = wanted_code_;
        drop = drop_;
        gen = generation_;
    }
    if (gen == applied_.load()) return;
    if (mode_ == Mode::blackhole && m != Mode::blackhole) {
        mode_ = m;
        code_ = code;
        drain_accept_queue();
    }
    if (mode_ == Mode::closed && m != Mode::closed) open_listener();
    if (drop) {
        for (auto &c : conns_)
            if (!c->answering) note_relay(*c, false, true);
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                    [](const std::unique_ptr<Conn> &c) { return !c->answering; }),
                     conns_.end());
    }
    if (m == Mode::blackhole && mode_ != Mode::blackhole) {
        accept_one();  // what is queued already is taken in the mode before
        fill_accept_queue();
    }
    if (m == Mode::closed) close_fd(listener_);
    mode_ = m;
    code_ = code;
    applied_ = gen;
}

// Takes every connection waiting in the listener's queue.
void BrokerFront::accept_one() {
    for (;;) {
        if (listener_ < 0) return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listener_, reinterpret_cast<sockaddr *>(&peer), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const int peer_port = ntohs(peer.sin_port);
        if (std::find(filler_ports_.begin(), filler_ports_.end(), peer_port) !=
            filler_ports_.end()) {
            close_reset(fd);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            accepts_.push_back(now);
        }
        auto c = std::make_unique<Conn>();
        c->client = fd;
        switch (mode_) {
            case Mode::forward:
                c->backend = connect_backend(backend_port_);
                if (c->backend < 0) {
                    close_reset(c->client);
                    c->client = -1;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    c->relay = relays_.size();
                    relays_.push_back(Relay{now, false, {}, false, {}});
                }
                break;
            case Mode::connack:
                c->answering = true;
                c->reply = std::string{0x20, 0x02, 0x00, static_cast<char>(code_)};
                break;
            case Mode::garbage:
                c->answering = true;
                c->reply = kGarbage;
                break;
            case Mode::http:
                c->answering = true;
                c->reply = kHttp;
                break;
            case Mode::blackhole:
            case Mode::closed:
                break;
        }
        conns_.push_back(std::move(c));
    }
}

// An answering connection: its first bytes are read, the reply is sent and
// the connection closed.
void BrokerFront::answer(Conn &c) {
    char buf[4096];
    ssize_t n = recv(c.client, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n > 0) {
        while (recv(c.client, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        (void)!send(c.client, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
        shutdown(c.client, SHUT_WR);
    }
    c.dead = true;
}

// One direction of a relay: reads what the source has while the buffer has
// room, writes what the destination takes, and passes an end of stream on
// once the buffer is empty. A reset source resets the destination too.
// False when the connection is over.
bool BrokerFront::pump(Conn &c, int from, int to, std::string &buf, bool &eof) {
    if (!eof && buf.size() < kMaxBuffered) {
        char tmp[16384];
        ssize_t n = recv(from, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n > 0) {
            buf.append(tmp, static_cast<size_t>(n));
            if (from == c.backend && !c.answered) {
                c.answered = true;
                note_relay(c, true, false);
            }
        } else if (n == 0) {
            eof = true;
            if (from == c.client) note_relay(c, false, true);  // the client gave up
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_reset(to == c.client ? c.client : c.backend);
            (to == c.client ? c.client : c.backend) = -1;
            return false;
        }
    }
    if (!buf.empty()) {
        ssize_t n = send(to, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            buf.erase(0, static_cast<size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_reset(from == c.client ? c.client : c.backend);
            (from == c.client ? c.client : c.backend) = -1;
            return false;
        }
    }
    return true;
}

void BrokerFront::run() {
    while (!stop_) {
        apply_mode();
        std::vector<pollfd> fds;
        fds.push_back({wake_[0], POLLIN, 0});
        if (listener_ >= 0 && mode_ != Mode::blackhole) fds.push_back({listener_, POLLIN, 0});
        for (auto &c : conns_) {
            if (c->answering) {
                fds.push_back({c->client, POLLIN, 0});
                continue;
            }
            if (mode_ == Mode::blackhole) continue;
            short client_ev = 0, backend_ev = 0;
            if (!c->up_eof && c->up.size() < kMaxBuffered) client_ev |= POLLIN;
            if (!c->down_eof && c->down.size() < kMaxBuffered) backend_ev |= POLLIN;
            if (!c->up.empty()) backend_ev |= POLLOUT;
            if (!c->down.empty()) client_ev |= POLLOUT;
            if (client_ev) fds.push_back({c->client, client_ev, 0});
            if (backend_ev) fds.push_back({c->backend, backend_ev, 0});
        }
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
        apply_mode();
        if (mode_ != Mode::blackhole && mode_ != Mode::closed) accept_one();
        for (auto &c : conns_) {
            if (c->answering) {
                answer(*c);
                continue;
            }
            if (mode_ == Mode::blackhole) continue;
            if (!pump(*c, c->client, c->backend, c->up, c->up_eof) ||
                !pump(*c, c->backend, c->client, c->down, c->down_eof)) {
                c->dead = true;
                continue;
            }

            if (c->up_eof && c->up.empty() && !c->up_shut) {
                shutdown(c->backend, SHUT_WR);
                c->up_shut = true;
            }
            if (c->down_eof && c->down.empty() && !c->down_shut) {
                shutdown(c->client, SHUT_WR);
                c->down_shut = true;
            }
            if (c->up_shut && c->down_shut) c->dead = true;
        }
        for (auto &c : conns_)
            if (c->dead) note_relay(*c, false, true);
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                    [](const std::unique_ptr<Conn> &c) { return c->dead; }),
                     conns_.end());
    }
}

}  // namespace sandbox
