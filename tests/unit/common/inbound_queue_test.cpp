// The bounded inbound queue both agents share: the bound, the wait of a
// message that finds the queue full (in virtual time), and the drops.
#include "inbound_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vclock.h"

namespace {

// A list node; the fixture's head is a node with no text, and queued messages hang off its next
// chain, so length and last() skip or tolerate it.
struct Node {
    char *payload;
    Node *next;
};

Node *text_node(const char *text) {
    Node *node = inbound_queue::new_node<Node>();
    node->payload = strdup(text);
    return node;
}

plat::VirtualClock *clock_in_use = nullptr;
// Each call of note() adds the virtual time it was made, so a case can compare the wait steps it
// expects with those taken.
std::vector<double> notes;  // virtual seconds of each note
bool draining = true;

void note() {
    notes.push_back(clock_in_use->elapsed());
}
// Stands in for the drain check; a test turns draining off to show a full queue that nobody will
// empty.
bool may_drain(const void *) {
    return draining;
}

class InboundQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_in_use = &clock;
        notes.clear();
        draining = true;
        head = inbound_queue::new_node<Node>();
    }
    void TearDown() override {
        inbound_queue::clear(head);
        std::free(head);
    }
    // Fills the queue to its bound with the texts "0" up to one less than MOSQ_QUEUE_MAX, so the
    // last entry is "99" when the bound is 100.
    void fill() {
        for (int i = 0; i < MOSQ_QUEUE_MAX; ++i)
            inbound_queue::append(head, text_node(std::to_string(i).c_str()));
    }
    inbound_queue::Offer offer(const char *text, inbound_queue::RoomWait::When when) {
        const inbound_queue::RoomWait wait{may_drain, nullptr, note, when};
        return inbound_queue::offer(head, [&] { return text_node(text); }, wait);
    }
    std::string last() const {
        const Node *p = head;
        while (p->next) p = p->next;
        return p->payload ? p->payload : "";
    }
    plat::VirtualClock clock;
    Node *head = nullptr;
};

using When = inbound_queue::RoomWait::When;

// One entry is removed at 2.5 s. With note_then_sleep the notes fall at 0, 1 and 2 and the check
// after the third one-second sleep finds room; with sleep_then_note each note follows its sleep,
// giving 1, 2 and 3.
TEST_F(InboundQueueTest, FullQueueWaitsInSecondStepsUntilRoomIsMade) {
    struct {
        When when;
        std::vector<double> notes;
    } cases[] = {{When::note_then_sleep, {0, 1, 2}}, {When::sleep_then_note, {1, 2, 3}}};
    for (auto &c : cases) {
        inbound_queue::clear(head);
        notes.clear();
        fill();
        double start = clock.elapsed();
        clock.at(start + 2.5, [this] {
            // The removal takes mosq_mutex, as a real drainer would, while the offer is waiting.
            MutexLock lock(mosq_mutex);
            inbound_queue::remove_after(head);
        });
        EXPECT_EQ(offer("late", c.when), inbound_queue::Offer::queued);
        // The virtual clock keeps running from case to case, so the notes are made relative to
        // this case's start.
        for (double &n : notes) n -= start;
        EXPECT_EQ(notes, c.notes);
        // One entry went out and the late one came in, so the queue is back at its bound.
        EXPECT_EQ(inbound_queue::length(head), MOSQ_QUEUE_MAX);
        EXPECT_EQ(last(), "late");
    }
}

TEST_F(InboundQueueTest, MessageIsDroppedUncopiedOnceNobodyWillDrain) {
    fill();
    // Notes fall at 0 and 1 with draining on; at 2 the check sees draining off, so the offer gives
    // up at 2 s with the queue unchanged and the copy never made.
    clock.at(1.5, [] { draining = false; });
    bool copied = false;
    const inbound_queue::RoomWait wait{may_drain, nullptr, note, When::note_then_sleep};
    auto copy = [&] {
        copied = true;
        return text_node("lost");
    };
    EXPECT_EQ(inbound_queue::offer(head, copy, wait), inbound_queue::Offer::not_drained);
    EXPECT_FALSE(copied);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 2);
    EXPECT_EQ(last(), "99");
}

// The queue is empty, so there is no wait and no note; a copy that returns null yields no_memory
// and queues nothing, and the next offer still works.
TEST_F(InboundQueueTest, FailedCopyQueuesNothing) {
    const inbound_queue::RoomWait wait{may_drain, nullptr, note, When::note_then_sleep};
    EXPECT_EQ(inbound_queue::offer(head, [] { return static_cast<Node *>(nullptr); }, wait),
              inbound_queue::Offer::no_memory);
    EXPECT_EQ(inbound_queue::length(head), 0);
    EXPECT_EQ(offer("a", When::note_then_sleep), inbound_queue::Offer::queued);
    EXPECT_EQ(inbound_queue::length(head), 1);
    EXPECT_TRUE(notes.empty());
}

}  // namespace
