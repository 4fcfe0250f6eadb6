/*
 * Tracks messages handed to the library by message id and size, and a first-in first-out queue of
 * held messages, keeping the two byte counters in step with their containers. The session asks
 * may_hand before giving a message to the library, reports handed and acknowledged around the
 * library's calls, calls hold when it may not hand, and feeds held messages in order through
 * next_to_hand then pop_held. Every drop is added to dropped_ until take_dropped collects it.
 */
#include "outbox.h"

#include <utility>

namespace mqtt_session {

// An empty in-flight set takes a message of any size, so a single payload above kMaxPendingBytes
// is not blocked for good; with 32 in flight nothing more fits, whatever its size.
bool Outbox::library_has_room(std::size_t bytes) const {
    return in_flight_.size() < kMaxInFlight &&
           (in_flight_.empty() || in_flight_bytes_ + bytes <= kMaxPendingBytes);
}

// Requiring that nothing is held keeps the order: a new message never overtakes older held ones.
bool Outbox::may_hand(std::size_t bytes) const {
    return held_.empty() && library_has_room(bytes);
}

void Outbox::handed(int mid, std::size_t bytes) {
    auto [it, added] = in_flight_.emplace(mid, bytes);
    if (!added) {  // a message id the library reuses: the older one is gone
        in_flight_bytes_ -= it->second;
        it->second = bytes;
    }
    in_flight_bytes_ += bytes;
}

void Outbox::acknowledged(int mid) {
    auto it = in_flight_.find(mid);
    if (it == in_flight_.end()) return;
    in_flight_bytes_ -= it->second;
    in_flight_.erase(it);
}

// Precondition: held_ is not empty.
void Outbox::drop_oldest() {
    held_bytes_ -= held_.front().payload.size();
    held_.pop_front();
    ++dropped_;
}

void Outbox::hold(OutMessage message) {
    const std::size_t bytes = message.payload.size();
    // Example: with 32 in flight and 96 held, a new message would make 129, above 128, so the
    // oldest held one goes. The loop stops once nothing is held, even if the bounds are still
    // exceeded.
    while (!held_.empty() && (in_flight_.size() + held_.size() + 1 > kMaxPendingMessages ||
                              pending_bytes() + bytes > kMaxPendingBytes))
        drop_oldest();
    // With nothing held left to drop, a message that still does not fit is itself dropped and
    // counted.
    if (in_flight_.size() + 1 > kMaxPendingMessages || pending_bytes() + bytes > kMaxPendingBytes) {
        ++dropped_;
        return;
    }
    held_bytes_ += bytes;
    held_.push_back(std::move(message));
}

const OutMessage *Outbox::next_to_hand() const {
    if (held_.empty() || !library_has_room(held_.front().payload.size())) return nullptr;
    return &held_.front();
}

void Outbox::pop_held() {
    if (held_.empty()) return;
    held_bytes_ -= held_.front().payload.size();
    held_.pop_front();
}

void Outbox::reset() {
    dropped_ += held_.size();
    held_.clear();
    held_bytes_ = 0;
    in_flight_.clear();
    in_flight_bytes_ = 0;
}

void Outbox::forget_in_flight() {
    dropped_ += in_flight_.size();
    in_flight_.clear();
    in_flight_bytes_ = 0;
}

unsigned long Outbox::take_dropped() {
    unsigned long n = dropped_;
    dropped_ = 0;
    return n;
}

}  // namespace mqtt_session
