// The folder shared with the preload library: the station state, the tables
// made from it, and the agent's event socket.
#pragma once

#include <string>
#include <vector>

#include "fakewifi_abi.h"
#include "state.h"

namespace fakewifi {

// FAKEWIFI_DIR, or /tmp/fakewifi.
std::string default_dir();

// Holds an exclusive lock on DIR/lock (creating DIR) while it lives, so that
// two commands do not change the state at once.
class FolderLock {
  public:
    explicit FolderLock(const std::string &dir);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Whole file, at most `max` bytes; false if it cannot be read.
bool read_file(const std::string &path, std::string &out, size_t max);
// Through a temporary file and a rename: readers see the old or the new bytes.
bool write_file_atomic(const std::string &path, const std::string &bytes);

// A missing state file is no stations. False with a message in `error`.
bool load_stations(const std::string &dir, std::vector<Station> &out, std::string &error);
// Writes the state file and every interface's table.
bool save_stations(const std::string &dir, const std::vector<Station> &stations,
                   std::string &error);

// The agent's event queue (DIR/queue, struct fakewifi_queue), mapped while
// this lives. Without the file (no agent opened a socket, no bound set) it
// has no bound.
class EventQueue {
  public:
    // `create`: make the file when it is missing (to set a bound).
    explicit EventQueue(const std::string &dir, bool create = false);
    ~EventQueue();
    EventQueue(const EventQueue &) = delete;
    EventQueue &operator=(const EventQueue &) = delete;
    bool mapped() const { return q_ != nullptr; }

    // Room for one more message: true, and it counts as queued; false when
    // the queue is full: the message is lost, and the agent's next receive
    // fails with ENOBUFS.
    bool admit();
    // A message admitted and then not sent.
    void withdraw();

    // 0: no bound. False when the file could not be mapped.
    bool set_limit(uint32_t limit);
    uint32_t limit() const;
    uint32_t queued() const;
    uint32_t lost() const;

  private:
    fakewifi_queue *q_ = nullptr;
};

// Sends one datagram to DIR/events.sock, through the agent's event queue:
// `*lost` (when given) tells whether the queue was full and lost it. False
// with a message in `error` when it could not be sent.
bool deliver(const std::string &dir, const std::string &message, std::string &error,
             bool *lost = nullptr);

}  // namespace fakewifi
