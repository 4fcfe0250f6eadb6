#include "folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fakewifi_abi.h"
#include "station_layout.h"

namespace fakewifi {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    // A negative fd means there is nothing to close, so Fd can wrap the result of an open that
    // failed.
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Loops because write may take only part of the bytes. EINTR retries, and a write of zero bytes
// counts as failure so the loop cannot spin.
bool write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads errno, so it must be called before anything else that can change it.
std::string failed(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + strerror(errno);
}

}  // namespace

std::string default_dir() {
    // An empty FAKEWIFI_DIR counts as unset, the same rule the preload library uses to pick its
    // folder.
    const char *d = getenv(FAKEWIFI_DIR_ENV);
    return d && *d ? d : FAKEWIFI_DEFAULT_DIR;
}

FolderLock::FolderLock(const std::string &dir) {
    // A failing mkdir, such as for a folder that exists, is ignored. flock then blocks until no
    // other process holds the lock. If open or flock fails, fd_ is left at -1.
    mkdir(dir.c_str(), 0755);
    fd_ = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

FolderLock::~FolderLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) close(fd_);
}

// Fails on a read error, or on a file longer than max with out partly filled. A missing file fails
// with errno ENOENT from open, which load_stations relies on.
bool read_file(const std::string &path, std::string &out, size_t max) {
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return false;
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(f.fd, buf, sizeof buf)) > 0) {
        if (out.size() + static_cast<size_t>(n) > max) return false;
        out.append(buf, static_cast<size_t>(n));
    }
    return n == 0;
}

bool write_file_atomic(const std::string &path, const std::string &bytes) {
    // The pid in the temporary name keeps two processes from writing the same temporary file.
    // rename then replaces path in one step.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    Fd f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (f.fd < 0) return false;
    if (!write_all(f.fd, bytes) || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool load_stations(const std::string &dir, std::vector<Station> &out, std::string &error) {
    std::string path = dir + "/stations.txt", text;
    // A missing stations.txt is an empty list, not an error. A file longer than 1 MiB is refused.
    if (!read_file(path, text, 1 << 20)) {
        if (errno == ENOENT) {
            out.clear();
            return true;
        }
        error = failed("cannot read", path);
        return false;
    }
    int bad = 0;
    // parse_state reports in bad the line number the error message names.
    auto stations = parse_state(text, &bad);
    if (!stations) {
        error = path + " line " + std::to_string(bad) + " is not understood";
        return false;
    }
    out = *stations;
    return true;
}

bool save_stations(const std::string &dir, const std::vector<Station> &stations,
                   std::string &error) {
    std::string path = dir + "/stations.txt";
    if (!write_file_atomic(path, format_state(stations))) {
        error = failed("cannot write", path);
        return false;
    }
    // Tables are written after stations.txt, one per entry, to the interface ifname_list gives at
    // the same index. A failure midway leaves the earlier files rewritten and the later ones as
    // they were.
    auto tables = station_tables(stations);
    for (size_t i = 0; i < tables.size(); ++i) {
        path = dir + "/" FAKEWIFI_TABLE_PREFIX + ifname_list[i];
        if (!write_file_atomic(path, tables[i])) {
            error = failed("cannot write", path);
            return false;
        }
    }
    return true;
}

namespace {

// Sends one datagram to DIR/events.sock. False with a message in `error`.
bool send_datagram(const std::string &dir, const std::string &message, std::string &error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/" FAKEWIFI_EVENTS_SOCK;
    // >= leaves room for the terminating zero that memcpy copies.
    if (path.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + path;
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    timeval wait{5, 0};  // an agent that stopped reading must not hang us
    // The send fails when no socket is bound at path, for example when no agent is running.
    if (s.fd < 0 || setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 ||
        sendto(s.fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&addr),
               sizeof addr) != static_cast<ssize_t>(message.size())) {
        error = "no agent is listening on " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

EventQueue::EventQueue(const std::string &dir, bool create) {
    std::string path = dir + "/" FAKEWIFI_QUEUE_FILE;
    if (create) mkdir(dir.c_str(), 0755);
    // Without create, a missing or too short queue file leaves nothing mapped. Every method then
    // acts as if there were no bound: admit admits and the getters read 0. With create, the folder
    // and file are made and the file is grown to one struct with zeroed counters.
    Fd f(open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0) return;
    if (st.st_size < static_cast<off_t>(sizeof(fakewifi_queue)) &&
        (!create || ftruncate(f.fd, sizeof(fakewifi_queue)) != 0))
        return;
    void *m = mmap(nullptr, sizeof(fakewifi_queue), PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    if (m != MAP_FAILED) q_ = static_cast<fakewifi_queue *>(m);
}

EventQueue::~EventQueue() {
    if (q_) munmap(q_, sizeof(fakewifi_queue));
}

bool EventQueue::admit() {
    if (!q_) return true;
    // limit is read once, so a change made during the loop takes effect at the next call.
    uint32_t limit = __atomic_load_n(&q_->limit, __ATOMIC_SEQ_CST);
    uint32_t was = __atomic_load_n(&q_->queued, __ATOMIC_SEQ_CST);
    for (;;) {
        // Example: limit 2 and queued 2. overrun is set for the agent's next receive, lost goes up
        // by one, and false tells the caller to drop the message. A limit of 0 always admits.
        if (limit > 0 && was >= limit) {
            __atomic_store_n(&q_->overrun, 1, __ATOMIC_SEQ_CST);
            __atomic_add_fetch(&q_->lost, 1, __ATOMIC_SEQ_CST);
            return false;
        }
        // Compare-and-swap lets only one of two concurrent senders take the last place. A failed
        // exchange reloads was, and the bound is checked again.
        if (__atomic_compare_exchange_n(&q_->queued, &was, was + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
}

// Gives back the place admit claimed when the send then failed. It never goes below zero, since
// the library's receives also lower queued.
void EventQueue::withdraw() {
    if (!q_) return;
    uint32_t was = __atomic_load_n(&q_->queued, __ATOMIC_SEQ_CST);
    while (was > 0 && !__atomic_compare_exchange_n(&q_->queued, &was, was - 1, false,
                                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

bool EventQueue::set_limit(uint32_t limit) {
    if (!q_) return false;
    // Takes effect at senders' next admit. Messages already queued above a lowered limit stay.
    __atomic_store_n(&q_->limit, limit, __ATOMIC_SEQ_CST);
    return true;
}

uint32_t EventQueue::limit() const {
    return q_ ? __atomic_load_n(&q_->limit, __ATOMIC_SEQ_CST) : 0;
}

uint32_t EventQueue::queued() const {
    return q_ ? __atomic_load_n(&q_->queued, __ATOMIC_SEQ_CST) : 0;
}

uint32_t EventQueue::lost() const {
    return q_ ? __atomic_load_n(&q_->lost, __ATOMIC_SEQ_CST) : 0;
}

bool deliver(const std::string &dir, const std::string &message, std::string &error, bool *lost) {
    // Opened without create, so with no queue file every message is sent without a bound.
    EventQueue queue(dir);
    if (lost) *lost = false;
    // A refused message is not sent, yet deliver returns true with *lost set, as a kernel drops
    // without telling the sender.
    if (!queue.admit()) {
        if (lost) *lost = true;
        return true;
    }
    if (send_datagram(dir, message, error)) return true;
    queue.withdraw();
    return false;
}


}  // namespace fakewifi
