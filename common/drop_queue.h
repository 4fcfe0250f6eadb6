// Lines on their way to an output that may stall (a pipe whose reader
// stopped, a slow file system), bounded in bytes. A line that does not fit
// is dropped whole and counted, never waited for: the threads that log must
// not stop because the log does. The count of a gap travels with the first
// line taken in after it, so the writer can say how many were lost exactly
// where they were lost.
//
// Not locked: the forwarder or writer that owns one guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

template <class Line>
class DropQueue {
  public:
    explicit DropQueue(std::size_t bound) : bound_(bound) {}

    // Takes `line` of `bytes` when it fits within the bound, or when nothing
    // waits (a line longer than the bound still goes out while the output
    // keeps up); otherwise drops and counts it.
    bool push(Line line, std::size_t bytes) {
        if (!items_.empty() && held_ + bytes > bound_) {
            ++dropped_;
            return false;
        }
        items_.push_back(Held{std::move(line), bytes, dropped_});
        held_ += bytes;
        dropped_ = 0;
        return true;
    }

    // Counts a line its producer dropped itself (the rest of a line whose
    // start was dropped is not counted again).
    void count_drop() { ++dropped_; }

    struct Taken {
        Line line;
        std::size_t dropped_before = 0;  // lines lost just before this one
    };
    // The oldest line, or false when none waits.
    bool pop(Taken &out) {
        if (items_.empty()) return false;
        Held &h = items_.front();
        out.line = std::move(h.line);
        out.dropped_before = h.dropped_before;
        held_ -= h.bytes;
        items_.pop_front();
        return true;
    }

    // The lines dropped since the last one taken in, reset to 0: for a
    // writer that has emptied the queue and so has room again.
    std::size_t take_dropped() {
        std::size_t n = dropped_;
        dropped_ = 0;
        return n;
    }

    bool empty() const { return items_.empty(); }
    std::size_t held_bytes() const { return held_; }

  private:
    struct Held {
        Line line;
        std::size_t bytes;
        std::size_t dropped_before;
    };
    std::deque<Held> items_;
    std::size_t bound_;
    std::size_t held_ = 0;
    std::size_t dropped_ = 0;
};
