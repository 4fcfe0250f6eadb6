/*
 * Carries standard output through a pipe to the real output. A drainer thread reads the pipe, cuts
 * it into line pieces no longer than kMaxPiece and pushes them onto a bounded LineQueue. A writer
 * thread collects batches of about PIPE_BUF bytes and writes them out, inserting a note wherever
 * the queue or a failed write lost lines. Both threads share mu_ and cv_: the drainer signals new
 * lines and eof_, the writer signals each finished write, and flush checks for an idle state under
 * the same lock.
 */
#include "output_forward.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace outfwd {

std::string dropped_line(std::size_t n) {
    return "log back, " + std::to_string(n) + " lines dropped meanwhile\n";
}

// Each pass takes bytes up to the next newline, but no more than fits in partial_. A piece cut at
// kMaxPiece is offered as not ending a line, so the rest of that line follows in later pieces; for
// example, with 10 bytes of room and a 25-byte line, 10 bytes go now.
void LineSplitter::feed(const char *p, std::size_t n, LineQueue &q) {
    while (n > 0) {
        const void *nl = std::memchr(p, '\n', n);
        std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - p) + 1 : n;
        bool ends_line = nl != nullptr;
        std::size_t room = kMaxPiece - partial_.size();
        if (take > room) {
            take = room;
            ends_line = false;
        }
        partial_.append(p, take);
        p += take;
        n -= take;
        if (ends_line || partial_.size() >= kMaxPiece) offer(q, ends_line);
    }
}

void LineSplitter::finish(LineQueue &q) {
    if (!partial_.empty()) offer(q, false);
}

// Once a push is refused, dropping_ stays set so the later pieces of that same line are discarded
// too. It clears only at a line's end, so the next line starts fresh.
void LineSplitter::offer(LineQueue &q, bool ends_line) {
    if (!dropping_) {
        const std::size_t bytes = partial_.size();
        dropping_ = !q.push(std::move(partial_), bytes);
    }
    partial_.clear();
    if (ends_line) dropping_ = false;
}

void Batcher::append_count(std::string &batch, std::size_t n) const {
    // For a batch that is still empty, at_line_start_ tells whether the last byte written ended a
    // line; the note always begins on a line of its own.
    bool line_start = batch.empty() ? at_line_start_ : batch.back() == '\n';
    if (!line_start) batch += '\n';
    batch += dropped_line(n);
}

std::size_t Batcher::collect(LineQueue &q, std::string &batch) {
    batch.clear();
    std::size_t lines = 0;
    LineQueue::Taken t;
    // The batch stops growing only once it reaches PIPE_BUF, so the last line taken may carry it
    // past that size. Lines lost to failed writes (lost_) are added to the gap reported before the
    // next line.
    while (batch.size() < PIPE_BUF && q.pop(t)) {
        std::size_t gap = t.dropped_before + lost_;
        if (gap > 0) append_count(batch, gap);
        lost_ = 0;
        batch += t.line;
        ++lines;
    }
    // Emptied: the output keeps up again, so a gap with no line after it
    // yet is told now.
    if (q.empty()) {
        std::size_t gap = q.take_dropped() + lost_;
        if (gap > 0) append_count(batch, gap);
        lost_ = 0;
    }
    return lines;
}

// A failed write counts its lines as lost, to be told in the next note; at_line_start_ moves on
// only after a write that succeeded.
void Batcher::written(const std::string &batch, std::size_t lines, bool ok) {
    if (ok) {
        if (!batch.empty()) at_line_start_ = batch.back() == '\n';
    } else {
        lost_ += lines;
    }
}

// Waits for POLLOUT before each chunk of at most PIPE_BUF bytes, so a non-blocking descriptor does
// not spin; EINTR and EAGAIN retry. The result is 0, or the errno that stopped the write.
int write_out(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        ssize_t w = ::write(fd, p, std::min<std::size_t>(n, PIPE_BUF));
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// If the writer thread cannot start, started_ stays false. If the drainer cannot, the writer is
// given eof_ and joined. In both cases the destructor still closes both descriptors.
Forwarder::Forwarder(int in, int out, std::size_t bound) : in_(in), out_(out), queue_(bound) {
    try {
        writer_ = std::thread(&Forwarder::write_loop, this);
    } catch (const std::system_error &) {
        return;
    }
    try {
        drainer_ = std::thread(&Forwarder::drain, this);
        started_ = true;
    } catch (const std::system_error &) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            eof_ = true;
            cv_.notify_all();
        }
        writer_.join();
    }
}

// Joins only when both threads run. The drainer ends only at the end of its input, so destruction
// waits until every write end of the pipe is closed.
Forwarder::~Forwarder() {
    if (started_) {
        drainer_.join();
        writer_.join();
    }
    close(in_);
    close(out_);
}

void Forwarder::drain() {
    char buf[4096];
    for (;;) {
        struct pollfd pfd = {in_, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
        {
            // reading_ covers the span between poll and feed, so idle does not see an empty pipe
            // and an empty queue while bytes are in buf.
            std::lock_guard<std::mutex> lock(mu_);
            reading_ = true;
        }
        ssize_t got = ::read(in_, buf, sizeof buf);
        // errno is saved before taking the lock, which could change it.
        int err = errno;
        std::lock_guard<std::mutex> lock(mu_);
        reading_ = false;
        if (got < 0 && (err == EINTR || err == EAGAIN)) continue;
        if (got <= 0) break;
        splitter_.feed(buf, static_cast<std::size_t>(got), queue_);
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Whatever is left of a line that was not ended goes out now; eof_ lets the writer return once
    // the queue is empty.
    splitter_.finish(queue_);
    eof_ = true;
    cv_.notify_all();
}

void Forwarder::write_loop() {
    std::string batch;
    for (;;) {
        std::size_t lines;
        bool discard;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return !queue_.empty() || eof_; });
            lines = batcher_.collect(queue_, batch);
            if (batch.empty() && eof_) return;
            writing_ = true;
            // gone_ is read under the lock, and the write itself runs unlocked so the drainer
            // keeps reading meanwhile.
            discard = gone_;
        }
        int err = discard ? 0 : write_out(out_, batch.data(), batch.size());
        std::lock_guard<std::mutex> lock(mu_);
        writing_ = false;
        // A reader that left (or no output at all) never comes back: what
        // follows is read and discarded, so the agent never waits for it.
        if (err == EPIPE || err == EBADF || err == EINVAL) gone_ = true;
        if (!gone_) batcher_.written(batch, lines, err == 0);
        cv_.notify_all();
    }
}

// Called with mu_ held. A failed FIONREAD counts as nothing pending.
bool Forwarder::idle() {
    int pending = 0;
    if (ioctl(in_, FIONREAD, &pending) != 0) pending = 0;
    return pending == 0 && !reading_ && !writing_ && queue_.empty();
}

// Needs two idle checks when a partial line exists: the first finishes it and wakes the writer,
// the next confirms it went out. Returns false if the deadline passes first; the lock is released
// only while waiting.
bool Forwarder::flush(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    bool finished = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (idle()) {
            if (finished) return true;
            // What is left of a line not ended goes out as it is.
            splitter_.finish(queue_);
            finished = true;
            cv_.notify_all();
            if (queue_.empty()) return true;
        }
        // The drainer does not signal a read it has not made yet: look again soon.
        cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    return false;
}

namespace {

// Never destroyed: threads of the agent may print while the process exits.
std::atomic<Forwarder *> standard_forwarder{nullptr};

// Matching device and inode mean standard error shares the file of standard output, so it is
// redirected too; otherwise it is left alone.
bool same_output(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void flush_at_exit() {
    flush_standard_output(1000);
}

}  // namespace

// Returns true at once when a forwarder is already installed. The copy of standard output, placed
// at descriptor 3 or above with close-on-exec, becomes the forwarder's output.
bool forward_standard_output() {
    if (standard_forwarder.load()) return true;
    int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0) return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        close(out);
        return false;
    }
    const bool err_too = same_output(STDOUT_FILENO, STDERR_FILENO);
    // Text already buffered in stdio goes to the real output before the descriptor is replaced.
    std::fflush(stdout);
    auto *f = new Forwarder(ends[0], out);
    if (!f->started()) {
        close(ends[1]);
        delete f;
        return false;
    }
    // dup2 leaves the copies open across exec: the agent's commands print
    // into the same pipe.
    dup2(ends[1], STDOUT_FILENO);
    if (err_too) dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    // The forwarder is published only once the descriptors point into its pipe.
    standard_forwarder = f;
    std::atexit(flush_at_exit);
    return true;
}

void flush_standard_output(int timeout_ms) {
    // Pushes the stdio buffers into the pipe first, so the wait covers them.
    std::fflush(stdout);
    std::fflush(stderr);
    if (Forwarder *f = standard_forwarder.load()) f->flush(timeout_ms);
}

}  // namespace outfwd
