// Every way an agent's MQTT link can end, and the way back: each agent as
// shipped, under its simulator, reaches the broker through a front of the
// harness (sandbox::BrokerFront) on a port of its own. Each case starts with
// the agent in its run state and answering, then holds a fault for a while
// (the broker terminated, killed or frozen; restarted with a certificate
// that does not verify; a server that refuses, answers garbage or HTTP; a
// blackholed route; a silent name server or the broker's name gone from
// /etc/hosts), then makes the broker reachable and valid again, and measures:
//   back      seconds from then until the agent is back: ostrel connected
//             (the broker's log) and answering a request; Fenwire in its run
//             state again ("ap enter run") and answering;
//   connects  the agent's connects to the broker's port from the fault on,
//             refused and unanswered ones too (noted by a preload library,
//             sim/connlog), how many came during the fault, how many the
//             front accepted and how many were refused;
//   max_per_s the most of them within one second;
//   syn_wait  the longest one of the agent's connects waited for the
//             answer to its SYN (a blackholed route);
//   answer_wait  the longest a connection the front relayed from the fault
//             on waited for the broker's first bytes (a frozen broker's
//             CONNACK or TLS hello) before the agent gave up or got them;
//   lines     lines the agent logged from the fault on, and the distinct
//             ones beside the traffic of the run state;
//   repeated  failure lines the same as the failure line before, with no
//             connect between: a line per try where one per kind is due;
//   disconnect_sh  ostrel's runs of "disconnect.sh 5 &" (at most one a
//             second while the link is down).
// It asserts that the agent is back within 10 s (a connect's time limit)
// plus the longest wait of its back-off (ostrel 30 s; Fenwire 60 s and its
// join), that no connect waits past the time limit, that ostrel repeats no
// failure line, that the connects come at most one a second (two for
// Fenwire, whose first pause is spread down to half a second) and that
// their count over the fault stays within what a back-off doubling from one
// second allows.
//
// A fault lasts 12 s; 20 s for a frozen broker, which the agent notices only
// through its keep-alive or heartbeats (ostrel's keep-alive is 5 s and its
// library's ping answer is due 5 s later; Fenwire's heartbeats 2 x 2 s); 30 s
// for a blackhole, which a connect begun after that must outlast by more
// than its time limit. RECOVERY_SLOW=1 makes every fault 90 s, so the
// back-off reaches its caps. One line of figures per case:
// "[recovery] AGENT CASE back=..s connects=N ... max_per_s=N syn_wait=..s answer_wait=..s ...".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "broker_front.h"
#include "rigs.h"
#include "test_certs.h"
#include "wait_until.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using sandbox::BrokerFront;

// The host name the agents connect to in the name cases, from a hosts
// file of the test's own.
const std::string kBrokerName = "broker.recovery.test";
// Where the stand-in for ostrel's link recovery command notes each run.
const std::string kRecoveryLog = "tmp/disconnect.log";
// A connect's time limit: TCP, TLS handshake and CONNACK.
constexpr double kConnectLimitS = 10;
// What the sampling of a waiting connect may add to its length.
constexpr double kConnectSlackS = 1;
// The longest wait of each agent's back-off, and Fenwire's join and
// configure on top (a second each with the rig's timeouts, three tries).
constexpr double kOstrelCapS = 30;
constexpr double kFenwireCapS = 60 + 10;

enum class Fault {
    sigterm,        // the broker terminated, then started again
    sigkill,        // killed
    sigstop,        // frozen past the keep-alive, then thawed
    other_ca,       // restarted with a certificate of another CA
    expired,        // with an expired certificate
    not_yet_valid,  // with one whose validity has not begun
    connack,        // a server refusing each CONNECT with a return code
    garbage,        // one answering bytes that are no MQTT
    http,           // one answering HTTP
    blackhole,      // SYNs dropped, connections silent
    dns_silent,     // the name gone from /etc/hosts, the name server silent
    hosts_gone,     // the name gone from /etc/hosts, no name server
};

struct Case {
    std::string agent;
    Fault fault;
    bool tls = false;
    int code = 0;  // the CONNACK's return code
};

std::string fault_name(const Case &c) {
    switch (c.fault) {
        case Fault::sigterm:
            return "sigterm";
        case Fault::sigkill:
            return "sigkill";
        case Fault::sigstop:
            return "sigstop";
        case Fault::other_ca:
            return "other_ca";
        case Fault::expired:
            return "expired_cert";
        case Fault::not_yet_valid:
            return "not_yet_valid_cert";
        case Fault::connack:
            return "connack" + std::to_string(c.code);
        case Fault::garbage:
            return "garbage";
        case Fault::http:
            return "http";
        case Fault::blackhole:
            return "blackhole";
        case Fault::dns_silent:
            return "dns_silent";
        case Fault::hosts_gone:
            return "hosts_gone";
    }
    return "?";
}

std::string case_label(const Case &c) {
    return (c.tls ? "tls_" : "") + fault_name(c);
}

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.agent << " " << case_label(c);
}

std::string test_name(const ::testing::TestParamInfo<Case> &info) {
    return info.param.agent + "_" + case_label(info.param);
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (std::string agent : {"ostrel", "Fenwire"}) {
        // Fenwire speaks plain MQTT only.
        for (bool tls :
             agent == "ostrel" ? std::vector<bool>{false, true} : std::vector<bool>{false})
            for (Fault f : {Fault::sigterm, Fault::sigkill, Fault::sigstop})
                all.push_back({agent, f, tls});
        if (agent == "ostrel")
            for (Fault f : {Fault::other_ca, Fault::expired, Fault::not_yet_valid})
                all.push_back({agent, f, true});
        for (int code = 1; code <= 6; ++code) all.push_back({agent, Fault::connack, false, code});
        for (Fault f :
             {Fault::garbage, Fault::http, Fault::blackhole, Fault::dns_silent, Fault::hosts_gone})
            all.push_back({agent, f});
    }
    return all;
}

// How long a fault lasts: 12 s; 20 s for a frozen broker, which the agent
// notices only through its keep-alive or heartbeats; 30 s for a blackhole,
// which a connect begun after that must outlast by more than its time
// limit. RECOVERY_SLOW=1: 90 s each.
int fault_seconds(const Case &c) {
    const char *slow = std::getenv("RECOVERY_SLOW");
    if (slow && *slow && std::string(slow) != "0") return 90;
    if (c.fault == Fault::blackhole) return 30;
    return c.fault == Fault::sigstop ? 20 : 12;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string tail(const std::string &text, size_t n = 6000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A UDP socket on port 53 of a loopback address of its own that takes
// queries and never answers. Binding port 53 needs root.
class SilentNameServer {
  public:
    SilentNameServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // An address of this process's own among parallel tests.
        for (int i = 0; i < 250 && fd_ >= 0; ++i) {
            const int host = 1 + (getpid() + i) % 250;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            a.sin_addr.s_addr = htonl((127u << 24) | (53u << 8) | static_cast<unsigned>(host));
            if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                address_ = "127.0.53." + std::to_string(host);
                return;
            }
            if (errno == EACCES) break;
        }
    }
    ~SilentNameServer() {
        if (fd_ >= 0) close(fd_);
    }
    // Empty when no address could be bound.
    const std::string &address() const { return address_; }

  private:
    int fd_ = -1;
    std::string address_;
};

// The broker's certificates: the one that verifies, and the wrong one a
// case restarts it with. The broker reads server.pem and server.key of the
// CA's folder, which are swapped while it is stopped.
struct Certificates {
    testcerts::TestCa ca{"Recovery CA"};
    testcerts::TestCa other{"Other CA"};
    testcerts::CertPair good = ca.issue("127.0.0.1", "IP:127.0.0.1");
    sandbox::TlsListener listener{"", ca.file("server.pem", sandbox::slurp(good.cert)),
                                  ca.file("server.key", sandbox::slurp(good.key))};
    void install(const testcerts::CertPair &pair) {
        ca.file("server.pem", sandbox::slurp(pair.cert));
        ca.file("server.key", sandbox::slurp(pair.key));
    }
};

// Where the agent's connects are noted (sim/connlog), inside the sandbox
// and from the host.
const std::string kConnectLog = "/tmp/connects.log";

// The agent's connects to `port` from `since` on, as they began, and how
// many of them were refused.
struct Connects {
    std::vector<Clock::time_point> begun;
    size_t refused = 0;
};

Connects connects_to(const Rig &r, int port, Clock::time_point since) {
    Connects out;
    std::istringstream in(r.box.read(kConnectLog.substr(1)));
    std::string kind;
    long long ns;
    int at, rc, err;
    while (in >> kind >> ns >> at >> rc >> err) {
        const Clock::time_point t{std::chrono::nanoseconds(ns)};
        if (at != port || t < since) continue;
        if (kind == "begin") out.begun.push_back(t);
        if (kind == "end" && rc != 0 && err == ECONNREFUSED) ++out.refused;
    }
    return out;
}

// The broker's log lines of the agent's accepted connects (its client id).
size_t accepted_connects(const Rig &r) {
    return count_lines_with(r.broker.log(), "as tavrin_" + kSn + " ");
}

// A log line without Fenwire's prefix of time and source ("<..> MQTT(2)-[..]\t").
std::string message(const std::string &line) {
    const size_t tab = line.rfind('\t');
    return tab == std::string::npos ? line : line.substr(tab + 1);
}

// Lines of the run state's own traffic, left out of the distinct lines.
bool traffic(const std::string &line) {
    return has(line, "ap send") || has(line, "recv") || has(line, "{") ||
           has(line, "\tap enter run") || has(line, "heartbeat");
}

// The agent's connects to the front still waiting for the SYN's answer
// (SYN-SENT in /proc/net/tcp, sockets among the agent's descriptors),
// sampled every 100 ms: the longest any of them waited. Refused connects and
// those answered at once never show; a blackholed one waits until its time
// limit, or the kernel's SYN retries (two minutes) without one.
class ConnectWatch {
  public:
    ConnectWatch(int pid, int port) : pid_(pid), port_(port) {
        thread_ = std::thread([this] {
            while (!stop_) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~ConnectWatch() { finish(); }
    // Stops sampling; the longest wait in seconds.
    double finish() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        double longest = 0;
        for (auto &kv : seen_)
            longest = std::max(longest, seconds(kv.second.second - kv.second.first));
        return longest;
    }

  private:
    std::set<std::string> socket_inodes() const {
        std::set<std::string> out;
        const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(dir, ec)) {
            std::error_code lec;
            const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
            if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
        }
        return out;
    }
    void sample() {
        const std::set<std::string> mine = socket_inodes();
        char port_hex[8];
        std::snprintf(port_hex, sizeof port_hex, "%04X", port_ & 0xffff);
        std::istringstream in(sandbox::slurp("/proc/net/tcp"));
        std::string line;
        std::getline(in, line);  // the header
        const auto now = Clock::now();
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            if (state != "02" || remote.size() < 5 ||
                remote.substr(remote.size() - 4) != port_hex || !mine.count(inode))
                continue;
            auto it = seen_.find(local);
            if (it == seen_.end())
                seen_[local] = {now, now};
            else
                it->second.second = now;
        }
    }
    int pid_, port_;
    std::atomic<bool> stop_{false};
    std::map<std::string, std::pair<Clock::time_point, Clock::time_point>> seen_;
    std::thread thread_;
};

struct Figures {
    double back = -1;  // -1: not back
    size_t connects = 0, connects_during = 0, accepted = 0, refused = 0;
    int max_per_s = 0;
    double syn_wait = 0;     // seconds a connect waited for its SYN's answer
    double answer_wait = 0;  // seconds a relayed connection waited for the broker
    std::vector<double> gaps;
    size_t lines = 0;
    size_t repeated = 0;    // failure lines the same as the one before
    size_t recoveries = 0;  // ostrel's runs of its link recovery command
    std::set<std::string> distinct;
};

// The most connects within one second (less a little for the measurement).
int most_within_a_second(const std::vector<Clock::time_point> &t) {
    int most = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        size_t j = i;
        while (j < t.size() && seconds(t[j] - t[i]) < 0.95) ++j;
        most = std::max(most, static_cast<int>(j - i));
    }
    return most;
}

// The most connects a back-off doubling from one second (each wait spread
// down to `low` of its length, at least `floor_s`, the first pause possibly
// none) can make within `span` seconds.
size_t most_connects(double span, double low, double floor_s, double cap) {
    size_t n = 1;
    double t = 0, wait = 1;
    for (;;) {
        t += std::max(floor_s, std::min(cap, wait) * low);
        if (t > span) return n;
        ++n;
        wait *= 2;
    }
}

const std::string kHostsWith = "127.0.0.1\tlocalhost\n127.0.0.1\t" + kBrokerName + "\n";
const std::string kHostsWithout = "127.0.0.1\tlocalhost\n";

// One case: the agent's rig behind a front, with what its fault needs (the
// broker's certificates, a silent name server, hosts and resolv.conf files
// of its own), and what is counted from the fault on.
class Recovery : public ::testing::TestWithParam<Case> {
  protected:
    const Case c = GetParam();
    const bool ostrel = c.agent == "ostrel";
    const bool names = c.fault == Fault::dns_silent || c.fault == Fault::hosts_gone;
    // The time back is bounded by a connect's limit and the longest wait.
    const double bound = kConnectLimitS + (ostrel ? kOstrelCapS : kFenwireCapS);

    std::unique_ptr<SilentNameServer> dns;
    std::unique_ptr<Certificates> certs;
    testcerts::CertPair bad;
    std::unique_ptr<Rig> rig;
    std::unique_ptr<BrokerFront> front;

    // What was there as the fault began.
    size_t runs_before = 0, connects_before = 0, log_before = 0, accepts_before = 0,
           recoveries_before = 0;
    Clock::time_point fault_at, restored_at, end_at;

    // Makes what the case needs and starts the rig; skips a case this
    // machine cannot run.
    void prepare() {
        if (c.fault == Fault::dns_silent) {
            if (geteuid() != 0) GTEST_SKIP() << "a name server on port 53 needs root";
            dns = std::make_unique<SilentNameServer>();
            if (dns->address().empty()) GTEST_SKIP() << "no loopback address for a name server";
        }
        sandbox::BrokerOptions options;
        if (c.tls) {
            certs = std::make_unique<Certificates>();
            options.tls = certs->listener;
            if (c.fault == Fault::other_ca) bad = certs->other.issue("127.0.0.1", "IP:127.0.0.1");
            if (c.fault == Fault::expired) bad = certs->ca.issue("127.0.0.1", "IP:127.0.0.1", -1);
            if (c.fault == Fault::not_yet_valid) {
                if (system("command -v faketime >/dev/null 2>&1") != 0)
                    GTEST_SKIP() << "faketime is not installed (a certificate valid from tomorrow)";
                bad = certs->ca.issue("127.0.0.1", "IP:127.0.0.1", 2, 1);
            }
        }
        rig = make_rig(c.agent, options);
        front = std::make_unique<BrokerFront>(c.tls ? rig->broker.tls_port() : rig->broker.port());
        configure(*rig);
        rig->start();
    }

    void configure(Rig &r) {
        const std::string host = names ? kBrokerName : "127.0.0.1";
        if (names) {
            // Nothing listens on port 53 of 127.0.54.1: a query there is
            // refused at once.
            r.box.write("etc/hosts", kHostsWith);
            r.box.write("etc/resolv.conf",
                        "nameserver " + (dns ? dns->address() : std::string("127.0.54.1")) + "\n");
            r.box.bind(r.box.host("etc/hosts"), "/etc/hosts");
            r.box.bind(r.box.host("etc/resolv.conf"), "/etc/resolv.conf");
        }
        const std::string port = std::to_string(front->port());
        if (ostrel) {
            r.box.env("OSTREL_SERVER_IP", host);
            r.box.env("OSTREL_SERVER_PORT", port);
            if (c.tls) {
                r.box.write("tmp/recovery-ca.pem", sandbox::slurp(certs->ca.cafile()));
                r.box.env("OSTREL_SERVER_TLS", "1");
                r.box.env("OSTREL_SERVER_CAFILE", "/tmp/recovery-ca.pem");
            }
        } else {
            r.box.env("FENWIRE_AC_ADDR", host);
            r.box.env("FENWIRE_AC_PORT", port);
        }
        r.box.env("LD_PRELOAD",
                  sandbox::lib("libfakewifi.so") + ":" + sandbox::lib("libconnlog.so"));
        r.box.env("CONNLOG_FILE", kConnectLog);
    }

    void begin_fault() {
        Rig &r = *rig;
        runs_before = r.runs();
        connects_before = accepted_connects(r);
        log_before = lines_of(r.log()).size();
        accepts_before = front->accepts().size();
        recoveries_before = count_lines(r.box.read(kRecoveryLog), "disconnect.sh 5");
        fault_at = Clock::now();
        switch (c.fault) {
            case Fault::sigterm:
                front->closed();
                r.broker.stop();
                break;
            case Fault::sigkill:
                front->closed();
                r.broker.kill();
                break;
            case Fault::sigstop:
                r.broker.freeze();
                break;
            case Fault::other_ca:
            case Fault::expired:
            case Fault::not_yet_valid:
                r.broker.stop();
                certs->install(bad);
                r.broker.start();
                break;
            case Fault::connack:
                front->connack(c.code);
                break;
            case Fault::garbage:
                front->garbage();
                break;
            case Fault::http:
                front->http();
                break;
            case Fault::blackhole:
                front->blackhole();
                break;
            case Fault::dns_silent:
            case Fault::hosts_gone:
                r.box.write("etc/hosts", kHostsWithout);
                front->drop_connections();
                break;
        }
    }

    // The broker reachable and valid again.
    void end_fault() {
        Rig &r = *rig;
        switch (c.fault) {
            case Fault::sigterm:
            case Fault::sigkill:
                r.broker.start();
                front->forward();
                break;
            case Fault::sigstop:
                r.broker.thaw();
                break;
            case Fault::other_ca:
            case Fault::expired:
            case Fault::not_yet_valid:
                r.broker.stop();
                certs->install(certs->good);
                r.broker.start();
                break;
            case Fault::connack:
            case Fault::garbage:
            case Fault::http:
            case Fault::blackhole:
                front->forward();
                break;
            case Fault::dns_silent:
            case Fault::hosts_gone:
                r.box.write("etc/hosts", kHostsWith);
                break;
        }
        restored_at = Clock::now();
    }

    // Seconds from the end of the fault until the agent is connected (the
    // broker's log; Fenwire in its run state too) and answers; -1 when it is
    // not within the bound.
    double wait_back() {
        Rig &r = *rig;
        const auto deadline =
            restored_at + std::chrono::milliseconds(static_cast<int>(bound * 1000));
        const bool connected = sandbox::wait_until(
            [&] {
                return accepted_connects(r) > connects_before && (ostrel || r.runs() > runs_before);
            },
            static_cast<int>(bound * 1000) + 2000);
        const int left_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        double back = -1;
        if (connected && r.answers(std::max(left_ms, 2000)))
            back = seconds(Clock::now() - restored_at);
        end_at = Clock::now();
        return back;
    }

    void count_connects(Figures &f) const {
        for (const BrokerFront::Relay &relay : front->relays()) {
            if (relay.accepted < fault_at) continue;
            // Whichever came first: a client that gave up waits no more,
            // though the front keeps the broker's side until the broker
            // answers (a frozen one, once thawed).
            auto until = end_at;
            if (relay.answered) until = std::min(until, relay.answered_at);
            if (relay.ended) until = std::min(until, relay.ended_at);
            f.answer_wait = std::max(f.answer_wait, seconds(until - relay.accepted));
        }
        f.accepted = front->accepts().size() - accepts_before;
        const Connects made = connects_to(*rig, front->port(), fault_at);
        const std::vector<Clock::time_point> &times = made.begun;
        f.refused = made.refused;
        f.connects = times.size();
        for (size_t i = 0; i < times.size(); ++i) {
            if (times[i] < restored_at) ++f.connects_during;
            if (i) f.gaps.push_back(seconds(times[i] - times[i - 1]));
        }
        f.max_per_s = most_within_a_second(times);
    }

    void read_log(Figures &f) const {
        f.recoveries =
            count_lines(rig->box.read(kRecoveryLog), "disconnect.sh 5") - recoveries_before;
        const std::vector<std::string> log = lines_of(rig->log());
        std::string last_failure;
        for (size_t i = std::min(log_before, log.size()); i < log.size(); ++i) {
            ++f.lines;
            if (traffic(log[i])) continue;
            const std::string text = message(log[i]);
            f.distinct.insert(text);
            // A failure line again with no connect between: one line per try.
            if (has(text, "failed")) {
                if (text == last_failure) ++f.repeated;
                last_failure = text;
            } else if (text == "connect") {
                last_failure.clear();
            }
        }
    }

    std::string figures_line(const Figures &f) const {
        std::ostringstream fig;
        fig << std::fixed << std::setprecision(1) << "[recovery] " << c.agent << " "
            << case_label(c) << " back=";
        if (f.back < 0)
            fig << "never(" << seconds(end_at - restored_at) << "s)";
        else
            fig << f.back << "s";
        fig << " connects=" << f.connects << " (" << f.connects_during << " during the "
            << fault_seconds(c) << "s fault, " << f.accepted << " accepted, " << f.refused
            << " refused) max_per_s=" << f.max_per_s << " syn_wait=" << f.syn_wait
            << "s answer_wait=" << f.answer_wait << "s lines=" << f.lines
            << " repeated=" << f.repeated;
        if (ostrel) fig << " disconnect_sh=" << f.recoveries;
        fig << " gaps=";
        for (size_t i = 0; i < f.gaps.size() && i < 12; ++i) fig << (i ? "," : "") << f.gaps[i];
        if (f.gaps.size() > 12) fig << ",...";
        fig << " distinct=[";
        size_t shown = 0;
        for (auto &l : f.distinct) {
            if (shown++ == 8) {
                fig << " | ...";
                break;
            }
            fig << (shown > 1 ? " | " : "") << l.substr(0, 80);
        }
        fig << "]";
        return fig.str();
    }

    void check(const Figures &f, const std::string &fig) {
        EXPECT_TRUE(rig->running()) << tail(rig->log());
        EXPECT_GE(f.back, 0) << "not back within " << bound << " s\n" << tail(rig->log());
        EXPECT_LE(f.back, bound);
        EXPECT_LE(f.max_per_s, ostrel ? 1 : 2) << fig;
        if (ostrel) {
            // It says once what fails, not at each try.
            EXPECT_EQ(f.repeated, 0u) << fig;
            // "disconnect.sh 5 &" at most once a second while the link is down.
            EXPECT_LE(f.recoveries, static_cast<size_t>(seconds(end_at - fault_at)) + 1) << fig;
        }
        EXPECT_LE(f.syn_wait, kConnectLimitS + kConnectSlackS)
            << "a connect waited for its SYN's answer past its time limit\n"
            << fig;
        EXPECT_LE(f.answer_wait, kConnectLimitS + kConnectSlackS)
            << "a connect waited for the broker's answer past its time limit\n"
            << fig;
        const size_t allowed = ostrel ? most_connects(fault_seconds(c), 0.5, 1, kOstrelCapS)
                                      : most_connects(fault_seconds(c), 0.5, 0.5, 60);
        EXPECT_LE(f.connects_during, allowed) << "connects over the fault do not slow down\n"
                                              << fig;
    }
};

TEST_P(Recovery, BackWithinItsBackOff) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    if (IsSkipped()) return;
    ASSERT_TRUE(rig->wait_runs(1, 60000)) << tail(rig->log());
    ASSERT_TRUE(rig->answers()) << tail(rig->log());

    Figures f;
    {
        ConnectWatch watch(rig->pid(), front->port());
        begin_fault();
        std::this_thread::sleep_until(fault_at + std::chrono::seconds(fault_seconds(c)));
        end_fault();
        f.back = wait_back();
        f.syn_wait = watch.finish();
    }
    count_connects(f);
    read_log(f);
    const std::string fig = figures_line(f);
    std::cout << fig << std::endl;
    check(f, fig);
}

INSTANTIATE_TEST_SUITE_P(Agents, Recovery, ::testing::ValuesIn(cases()), test_name);

}  // namespace
}  // namespace faults
