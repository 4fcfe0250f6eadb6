/*
 * Runs a mosquitto broker for its owner. The constructor picks a folder (a fresh temporary one
 * when the options name none), takes free loopback ports, writes mosquitto.conf there and calls
 * start. start spawns mosquitto on that file and waits until each listener takes a TCP connect.
 * stop and kill end the process and clear process_, so start can run it again on the same ports
 * with the same configuration. The destructor thaws before stopping, so a frozen broker can act on
 * the SIGTERM, then removes the folder only when it created it.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "files.h"
#include "wait_until.h"

namespace fs = std::filesystem;

namespace sandbox {

sockaddr_in loopback_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

namespace {

const char *mosquitto_path() {
    for (const char *p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (access(p, X_OK) == 0) return p;
    throw std::runtime_error("mosquitto is not installed");
}

// Binding port 0 lets the kernel choose a free port, read back with getsockname. The socket is
// closed before mosquitto binds the port, so the port is only known to be free at this moment.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (s >= 0) close(s);
        throw std::runtime_error("no free port");
    }
    close(s);
    return ntohs(a.sin_port);
}

// The readiness probe of start: true when a plain TCP connect to the loopback port succeeds.
bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a = loopback_address(port);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

void write_config(const std::string &dir, int port, int tls_port, const BrokerOptions &o) {
    std::ofstream conf(dir + "/mosquitto.conf");
    // "user root": run as root, mosquitto would otherwise drop to its own
    // user; run as anyone else it ignores the line.
    conf << "allow_anonymous true\npersistence false\nuser root\n"
         << "max_packet_size " << kMaxPacketSize << "\n"
         << "log_dest file " << dir << "/broker.log\n";
    // log_all takes precedence over log_connections; with neither set, only errors and warnings
    // are logged.
    if (o.log_all)
        conf << "log_type all\n";
    else if (o.log_connections)
        conf << "log_type error\nlog_type warning\nlog_type notice\nconnection_messages true\n"
             << "log_timestamp true\nlog_timestamp_format %s\n";
    else
        conf << "log_type error\nlog_type warning\nconnection_messages false\n";
    if (o.unlimited_connections) conf << "max_connections -1\n";
    conf << "listener " << port << " 127.0.0.1\n";
    // A tls_port of 0 means no TLS listener, so no certificate lines are written.
    if (tls_port) {
        conf << "listener " << tls_port << " 127.0.0.1\n"
             << "certfile " << o.tls.certfile << "\nkeyfile " << o.tls.keyfile << "\n";
        if (!o.tls.cafile.empty()) conf << "cafile " << o.tls.cafile << "\n";
        if (o.tls.require_certificate) conf << "require_certificate true\n";
    }
    conf.close();
    if (!conf) throw std::runtime_error("cannot write " + dir + "/mosquitto.conf");
}

BrokerOptions with_tls(const TlsListener &tls) {
    BrokerOptions o;
    o.tls = tls;
    return o;
}

}  // namespace

Broker::Broker() : Broker(BrokerOptions{}) {}

Broker::Broker(const TlsListener &tls) : Broker(with_tls(tls)) {}

Broker::Broker(const BrokerOptions &options) : dir_(options.dir) {
    if (dir_.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "apm-broker-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        own_dir_ = true;
    }
    try {
        port_ = free_port();
        if (!options.tls.certfile.empty()) {
            // free_port closes its socket, so the kernel may hand out the same port twice; the TLS
            // port is drawn again until it differs from the plain one.
            do tls_port_ = free_port();
            while (tls_port_ == port_);
        }
        write_config(dir_, port_, tls_port_, options);
        start();
    } catch (...) {
        if (own_dir_) fs::remove_all(dir_);
        throw;
    }
}

Broker::~Broker() {
    thaw();
    stop();
    std::error_code ec;
    if (own_dir_) fs::remove_all(dir_, ec);
}

void Broker::start() {
    // Does nothing while a process runs, so a second start does not spawn a second broker.
    if (process_) return;
    Spawn s;
    s.argv = {mosquitto_path(), "-c", dir_ + "/mosquitto.conf"};
    s.files = {"/dev/null", dir_ + "/broker.out", dir_ + "/broker.out"};
    process_ = spawn(s);
    if (!wait_until([this] { return accepts(port_) && (!tls_port_ || accepts(tls_port_)); },
                    10000)) {
        // The process is stopped on timeout so no broker is left running behind the exception.
        stop();
        throw std::runtime_error("mosquitto took no connection on port " + std::to_string(port_) +
                                 " (see " + dir_ + "/broker.out)");
    }
}

void Broker::stop() {
    if (!process_) return;
    process_->stop(5000);
    process_.reset();
}

void Broker::kill() {
    if (!process_) return;
    process_->end(0);
    process_.reset();
}

void Broker::freeze() {
    if (process_) ::kill(process_->pid(), SIGSTOP);
}

void Broker::thaw() {
    if (process_) ::kill(process_->pid(), SIGCONT);
}

std::string Broker::log() const {
    return slurp(dir_ + "/broker.log");
}

}  // namespace sandbox
