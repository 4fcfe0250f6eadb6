// What an agent has published and the broker has not yet taken, bounded.
//
// libmosquitto queues every QoS 1 message it is given until the broker
// acknowledges it, with no limit: through a long outage (or a broker that
// keeps the connection and stops answering) that queue grows for as long as
// the agent publishes, and a returning broker gets all of it at once. The
// session therefore hands the library at most kMaxInFlight messages that are
// not yet acknowledged, and holds the others here, oldest first, until the
// link is up and the library has room again.
//
// Held and in flight together stay within kMaxPendingMessages and
// kMaxPendingBytes. Beyond that the oldest held message is dropped: a
// controller or cloud that comes back wants the newest heartbeat, report and
// station event first, and each of those supersedes its elders. What the
// library already holds cannot be taken back; it is at most kMaxInFlight
// messages, and a reconnect replays those and then the held ones, so at
// most kMaxPendingMessages in all.
//
// Not locked: the session guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace mqtt_session {

// Messages handed to the library and not yet acknowledged, at most.
constexpr std::size_t kMaxInFlight = 32;
// In flight and held together, at most, in messages and in payload bytes.
// A healthy link takes a burst of this size (the replies to a full inbound
// queue of 100, say) without a loss; a link that is down or stalled holds
// no more.
constexpr std::size_t kMaxPendingMessages = 128;
constexpr std::size_t kMaxPendingBytes = 128 * 1024;

struct OutMessage {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = true;
};

class Outbox {
  public:
    // Whether a message of `bytes` may go to the library now (nothing is
    // held before it and the library has room).
    bool may_hand(std::size_t bytes) const;
    // The library took message `mid` of `bytes` bytes.
    void handed(int mid, std::size_t bytes);
    // The library reports message `mid` sent (acknowledged for QoS 1).
    void acknowledged(int mid);

    // Keeps a message for later, dropping the oldest held ones (or, when
    // nothing held is left to drop, this one) to stay within the bounds.
    void hold(OutMessage message);
    bool has_held() const { return !held_.empty(); }
    // The oldest held message, when the library may take it now.
    const OutMessage *next_to_hand() const;
    // Removes the message next_to_hand gave.
    void pop_held();

    // A new client: nothing is in flight any more, and what is held belongs
    // to the session that ended, so it counts as dropped.
    void reset();
    // The library lost what it held (its client was made afresh): those
    // messages count as dropped; the held ones stay.
    void forget_in_flight();
    // Messages dropped since the last call.
    unsigned long take_dropped();

    std::size_t in_flight() const { return in_flight_.size(); }
    std::size_t held() const { return held_.size(); }
    std::size_t pending_bytes() const { return in_flight_bytes_ + held_bytes_; }

  private:
    bool library_has_room(std::size_t bytes) const;
    void drop_oldest();

    std::unordered_map<int, std::size_t> in_flight_;  // mid -> bytes
    std::size_t in_flight_bytes_ = 0;
    std::deque<OutMessage> held_;
    std::size_t held_bytes_ = 0;
    unsigned long dropped_ = 0;
};

}  // namespace mqtt_session
