/*
 * Runs a private mosquitto broker for a test. The constructor makes a temporary folder, picks free
 * loopback ports and writes a configuration with a plain listener, adding a second listener when a
 * certificate is given. start() then forks the broker and waits until every listener accepts.
 * freeze() and thaw() pause and resume it with SIGSTOP and SIGCONT. The destructor thaws before
 * stopping, because a stopped process does not act on SIGTERM, so waitpid would hang; it then
 * removes the folder, including the log that log() reads.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace sandbox {

// Port 0 lets bind pick any free port.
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
    throw std::runtime_error("mosquitto broker not installed");
}

// Binds to port 0, reads back the port the kernel chose, then closes the socket.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(s);
        throw std::runtime_error("no free port");
    }
    close(s);
    return ntohs(a.sin_port);
}

// A successful TCP connect means the broker is listening on that port.
bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address(port);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace

Broker::Broker() : Broker(TlsListener{}) {}

Broker::Broker(const TlsListener &tls) {
    std::string tmpl = (fs::temp_directory_path() / "apm-broker-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    port_ = free_port();
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "allow_anonymous true\npersistence false\nuser root\n"
         << "max_packet_size " << kMaxPacketSize << "\n"
         << "log_dest file " << dir_ << "/broker.log\nlog_type all\n"
         << "listener " << port_ << " 127.0.0.1\n";
    if (!tls.certfile.empty()) {
        // Two calls can return the same number once the first socket is closed, so this loops
        // until the ports differ.
        do tls_port_ = free_port();
        while (tls_port_ == port_);
        conf << "listener " << tls_port_ << " 127.0.0.1\n"
             << "certfile " << tls.certfile << "\nkeyfile " << tls.keyfile << "\n";
        if (!tls.cafile.empty()) conf << "cafile " << tls.cafile << "\n";
        if (tls.require_certificate) conf << "require_certificate true\n";
    }
    conf.close();
    start();
}

Broker::~Broker() {
    thaw();
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void Broker::start() {
    // Does nothing while a child is running, so repeated calls start only one broker.
    if (pid_ > 0) return;
    const char *exe = mosquitto_path();
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string conf = dir_ + "/mosquitto.conf";
        execl(exe, exe, "-c", conf.c_str(), static_cast<char *>(nullptr));
        // _exit skips the parent's atexit handlers and flushing of copied stdio buffers.
        _exit(127);
    }
    // Ready only when the plain listener, and the TLS one if configured, accept connections.
    if (!wait_until([this] { return accepts(port_) && (!tls_port_ || accepts(tls_port_)); }, 10000))
        throw std::runtime_error("broker did not start");
}

void Broker::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // After the reset, stop, freeze and thaw do nothing, and start may run again.
    pid_ = -1;
}

void Broker::freeze() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void Broker::thaw() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string Broker::log() const {
    std::ifstream f(dir_ + "/broker.log");
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace sandbox
