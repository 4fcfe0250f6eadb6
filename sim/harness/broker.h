// A real mosquitto broker on a free loopback port with a configuration of
// its own, for a test, the bench or the fleet: stopped or killed (and
// restartable on the same port) by its owner, frozen and thawed. Its log is
// kept in its folder for the owner to read.
// With a TlsListener it listens on a second port with TLS as well; the plain
// one stays for the owner's own clients.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "process.h"
#include "wait_until.h"  // what a broker's clients wait with

namespace sandbox {

// The broker's max_packet_size: a publish whose whole packet is larger
// makes the broker drop its sender before it reads the payload, so no agent
// ever receives it (libmosquitto reads a whole packet before any callback;
// the agents' own 64 KiB bound comes only after that). It covers the
// agents' largest inbound payload (64 KiB) with room for topic and headers.
// scripts/lib.sh and the README's section on APs use the same value.
constexpr int kMaxPacketSize = 128 * 1024;

// A TLS listener: the broker's certificate and key, and the CA that client
// certificates must chain to (asked for only with require_certificate).
struct TlsListener {
    std::string cafile;
    std::string certfile;
    std::string keyfile;
    bool require_certificate = false;
};

struct BrokerOptions {
    // Its configuration, log (broker.log) and output (broker.out); empty: a
    // fresh temporary folder, removed with the broker.
    std::string dir;
    // Connections, subscriptions and client identifiers in its log; without,
    // errors and warnings only (a fleet's thousands of clients).
    bool log_all = true;
    // Without log_all: the connections it accepted and the disconnects too,
    // each line with its epoch second (a fleet's restart figures).
    bool log_connections = false;
    // As many clients as the descriptor limit allows.
    bool unlimited_connections = false;
    TlsListener tls;
};

class Broker {
  public:
    // Starts it; throws std::runtime_error if it cannot be started or does
    // not accept within 10 s.
    Broker();
    explicit Broker(const TlsListener &tls);
    explicit Broker(const BrokerOptions &options);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }  // 0 without a TLS listener
    // SIGTERM, then SIGKILL after 5 s.
    void stop();
    // SIGKILL at once: its connections are reset, nothing is closed cleanly.
    void kill();
    void start();
    // SIGSTOP/SIGCONT: the broker stays connected but answers nothing.
    void freeze();
    void thaw();
    std::string log() const;
    // The broker's process id while it runs, -1 when stopped.
    pid_t pid() const { return process_ ? process_->pid() : -1; }

  private:
    std::string dir_;
    bool own_dir_ = false;
    int port_ = 0;
    int tls_port_ = 0;
    std::unique_ptr<Process> process_;
};

// 127.0.0.1:port, for a socket of the caller's own.
sockaddr_in loopback_address(int port);

}  // namespace sandbox
