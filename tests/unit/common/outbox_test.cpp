// The bound on what an agent has published and the broker not yet taken.
#include "outbox.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mqtt_session {
namespace {

OutMessage msg(const std::string &payload) {
    OutMessage m;
    m.topic = "t";
    m.payload = payload;
    return m;
}

// Publishes as the session does: to the library while it may, held after.
void publish(Outbox &box, int &next_mid, const std::string &payload) {
    if (box.may_hand(payload.size()))
        box.handed(next_mid++, payload.size());
    else
        box.hold(msg(payload));
}

TEST(Outbox, TheLibraryGetsAtMostItsShareAndTheRestWaitsInOrder) {
    Outbox box;
    int mid = 1;
    const int n = static_cast<int>(kMaxInFlight) + 4;
    for (int i = 0; i < n; ++i) publish(box, mid, "m" + std::to_string(i));
    EXPECT_EQ(box.in_flight(), kMaxInFlight);
    EXPECT_EQ(box.held(), 4u);
    EXPECT_EQ(box.next_to_hand(), nullptr);  // no room until an acknowledgement
    box.acknowledged(1);
    box.acknowledged(99);  // unknown: nothing changes
    ASSERT_NE(box.next_to_hand(), nullptr);
    EXPECT_EQ(box.next_to_hand()->payload, "m" + std::to_string(kMaxInFlight));  // oldest first
    box.handed(mid++, 2);
    box.pop_held();
    EXPECT_EQ(box.next_to_hand(), nullptr);
    EXPECT_FALSE(box.may_hand(1));  // nothing jumps the held queue
    EXPECT_EQ(box.take_dropped(), 0u);
}

TEST(Outbox, ALongOutageKeepsTheNewestAndCountsTheRest) {
    Outbox box;
    int mid = 1;
    for (int i = 0; i < 1000; ++i) publish(box, mid, "m" + std::to_string(i));
    EXPECT_EQ(box.in_flight() + box.held(), kMaxPendingMessages);
    EXPECT_EQ(box.take_dropped(), 1000 - kMaxPendingMessages);
    EXPECT_EQ(box.take_dropped(), 0u);  // counted once
    // What the library holds (the first ones) cannot be taken back; of the
    // others the newest are kept, in order.
    std::vector<std::string> held;
    for (int i = 0; i < static_cast<int>(kMaxInFlight); ++i) box.acknowledged(i + 1);
    while (const OutMessage *m = box.next_to_hand()) {
        held.push_back(m->payload);
        box.handed(mid++, m->payload.size());
        box.pop_held();
        if (box.in_flight() == kMaxInFlight)
            for (int k = 0; k < static_cast<int>(kMaxInFlight); ++k) box.acknowledged(mid - 1 - k);
    }
    ASSERT_EQ(held.size(), kMaxPendingMessages - kMaxInFlight);
    EXPECT_EQ(held.front(), "m" + std::to_string(1000 - held.size()));
    EXPECT_EQ(held.back(), "m999");
}

TEST(Outbox, BytesAreBoundedTooAndAMessageOverTheBoundIsDropped) {
    Outbox box;
    int mid = 1;
    const std::string big(8 * 1024, 'x');
    for (int i = 0; i < 40; ++i) publish(box, mid, big);  // more bytes than the bound
    EXPECT_LE(box.pending_bytes(), kMaxPendingBytes);
    EXPECT_EQ(box.in_flight() + box.held(), kMaxPendingBytes / big.size());
    box.take_dropped();
    box.hold(msg(std::string(kMaxPendingBytes + 1, 'y')));
    EXPECT_EQ(box.take_dropped(), box.held() + 1);  // it pushed out every held one, then itself
    EXPECT_EQ(box.held(), 0u);
}

TEST(Outbox, ANewClientStartsEmptyAndCountsWhatWasHeld) {
    Outbox box;
    int mid = 1;
    for (int i = 0; i < 40; ++i) publish(box, mid, "m");
    box.reset();
    EXPECT_EQ(box.in_flight(), 0u);
    EXPECT_EQ(box.held(), 0u);
    EXPECT_EQ(box.pending_bytes(), 0u);
    EXPECT_EQ(box.take_dropped(), 40 - kMaxInFlight);
    EXPECT_TRUE(box.may_hand(1));
}

// Any sequence of publishes, acknowledgements (known or not, repeated),
// hand-overs and new clients keeps both bounds and loses nothing uncounted.
TEST(Outbox, BoundsHoldForAnySequence) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        Outbox box;
        int mid = 1;
        unsigned long published = 0, acked = 0, dropped = 0, lost_with_client = 0;
        for (int step = 0; step < 2000; ++step) {
            switch (rng() % 5) {
                case 0:
                case 1:
                    publish(box, mid, std::string(rng() % 9000, 'p'));
                    ++published;
                    break;
                case 2: {
                    const int target = mid - 1 - static_cast<int>(rng() % 12);
                    const std::size_t before = box.in_flight();
                    box.acknowledged(target);
                    acked += before - box.in_flight();
                    break;
                }
                case 3:
                    if (const OutMessage *m = box.next_to_hand()) {
                        box.handed(mid++, m->payload.size());
                        box.pop_held();
                    }
                    break;
                default:
                    if (rng() % 50 == 0) {
                        lost_with_client += box.in_flight();
                        box.reset();
                    }
                    break;
            }
            ASSERT_LE(box.in_flight(), kMaxInFlight) << "seed " << seed;
            ASSERT_LE(box.in_flight() + box.held(), kMaxPendingMessages) << "seed " << seed;
            ASSERT_LE(box.pending_bytes(), kMaxPendingBytes) << "seed " << seed;
            dropped += box.take_dropped();
            ASSERT_EQ(published, acked + dropped + lost_with_client + box.in_flight() + box.held())
                << "seed " << seed;
        }
    }
}

}  // namespace
}  // namespace mqtt_session
