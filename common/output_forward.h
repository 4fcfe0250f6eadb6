// Standard output that never holds up the agent. An AP's init system pipes
// an agent's output to its log daemon, which can stall or restart; a full
// pipe would stop every thread that prints (the main thread, the MQTT
// network thread behind it) until the broker drops the client. So the
// agent's descriptor 1 is the write end of a pipe of its own, and a
// forwarder drains that pipe at once, always, into a bounded queue of whole
// lines, and writes them to the real output as fast as it takes them. What
// does not fit is dropped whole and counted, and one line says how many
// when the output flows again ("log back, N lines dropped meanwhile").
// Commands the agent starts inherit descriptor 1, so they cannot block on
// the real output either.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "drop_queue.h"

namespace outfwd {

// Bytes of lines held for a stalled output, at most.
constexpr std::size_t kQueueBound = 64 * 1024;
// A longer line goes out in pieces of this size; the rest of a line whose
// piece was dropped is dropped too.
constexpr std::size_t kMaxPiece = 4096;

using LineQueue = DropQueue<std::string>;

// "log back, N lines dropped meanwhile\n"
std::string dropped_line(std::size_t n);

// Cuts a byte stream into lines (pieces) for a LineQueue.
class LineSplitter {
  public:
    void feed(const char *p, std::size_t n, LineQueue &q);
    // Offers what is held of a line not yet ended.
    void finish(LineQueue &q);

  private:
    void offer(LineQueue &q, bool ends_line);
    std::string partial_;
    bool dropping_ = false;  // a piece of this line was dropped
};

// What the writer hands to the output next: lines from the queue, the
// count line of a gap where the gap was, at most about one pipe buffer.
class Batcher {
  public:
    // Fills `batch` (cleared first) from `q`; the number of lines in it.
    std::size_t collect(LineQueue &q, std::string &batch);
    // The batch of `lines` lines went out (true) or could not be written:
    // then they count as dropped, reported before the next batch.
    void written(const std::string &batch, std::size_t lines, bool ok);

  private:
    void append_count(std::string &batch, std::size_t n) const;
    std::size_t lost_ = 0;
    bool at_line_start_ = true;
};

// Writes `n` bytes to `fd`, each write at most PIPE_BUF once poll says the
// descriptor takes them. 0 when written, else the errno of the failure.
int write_out(int fd, const char *p, std::size_t n);

// Copies what is written into `in` (a pipe's read end) to `out` through a
// LineQueue of `bound` bytes, on two threads: one always drains `in`, one
// writes to `out` and may wait there as long as the output makes it. Owns
// both descriptors.
class Forwarder {
  public:
    Forwarder(int in, int out, std::size_t bound = kQueueBound);
    // Waits for the end of the input (every write end closed) and for what
    // is held to be written, or the output to be gone.
    ~Forwarder();
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;

    bool started() const { return started_; }
    // Waits at most `timeout_ms` until what was written into `in` before
    // the call has gone out (or been dropped); false on timeout.
    bool flush(int timeout_ms);

  private:
    void drain();
    void write_loop();
    bool idle();  // under mu_

    int in_, out_;
    std::mutex mu_;
    std::condition_variable cv_;
    LineQueue queue_;
    LineSplitter splitter_;
    Batcher batcher_;
    bool reading_ = false, writing_ = false, eof_ = false;
    bool gone_ = false;  // the output failed for good (its reader left)
    bool started_ = false;
    std::thread drainer_, writer_;
};

// Puts a Forwarder between descriptor 1 (and 2, when it is the same output)
// and the real output, for the rest of the process, and flushes it at
// exit(). False, and nothing changed, when that cannot be done.
bool forward_standard_output();
// Flushes stdio and waits at most `timeout_ms` for the forwarder: for a
// process that ends with _exit().
void flush_standard_output(int timeout_ms);

}  // namespace outfwd
