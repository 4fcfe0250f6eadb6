// The inbound queue both agents hand received messages through, from the
// MQTT network thread to the main thread: a singly linked list that starts
// with a head node carrying no message, oldest message first, at most
// MOSQ_QUEUE_MAX messages, guarded by mosq_mutex.
//
// Each agent keeps its own node type (what a message holds differs) and its
// own public queue functions over it; this unit is the list itself, the
// bound, the lock and the wait of a message that finds the queue full. A
// node type has a heap-allocated `payload` (freed with std::free) and a
// `next` pointer of its own type; nodes are zeroed heap blocks (new_node).
//
// Only offer() locks; the other operations expect the caller to hold
// mosq_mutex where another thread may touch the queue.
#pragma once

#include <pthread.h>

#include <cstdlib>

#include "locks.h"
#include "node_list.h"

constexpr int MOSQ_QUEUE_MAX = 100;  // queued messages at most

// Guards the inbound queue (and, in Fenwire, its response slots).
extern pthread_mutex_t mosq_mutex;

namespace inbound_queue {

// A zeroed node (no payload, no next), or null when out of memory.
template <class Node>
Node *new_node() {
    return static_cast<Node *>(std::calloc(1, sizeof(Node)));
}

template <class Node>
void free_node(Node *node) {
    std::free(node->payload);
    std::free(node);
}

// Appends `node` after the last node; the messages after the head (0 for a
// null head).
using node_list::append;
using node_list::length;

// Unlinks and frees the message after `prev`, which must have one.
template <class Node>
void remove_after(Node *prev) {
    Node *gone = prev->next;
    prev->next = gone->next;
    free_node(gone);
}

// Frees every message; the head stays. A null head is left alone.
template <class Node>
void clear(Node *head) {
    if (!head) return;
    while (head->next) remove_after(head);
}

// How a message that finds the queue full waits for room: in one-second
// steps (on the agent's clock), with `note` said once a step, for as long
// as `may_drain` answers that the consumer can still come to the queue.
struct RoomWait {
    bool (*may_drain)(const void *context);
    const void *context;
    void (*note)();
    enum When { note_then_sleep, sleep_then_note } when;
};

// One step of the wait: false (no sleep) once the queue will not be drained.
bool wait_a_step(const RoomWait &wait);

enum class Offer { queued, not_drained, no_memory };

// Appends the node that `make_node()` returns (null: out of memory), made
// under mosq_mutex once there is room. While the queue is full the lock is
// let go and the caller waits as `wait` says; a message that cannot wait
// any longer is dropped before any copy is made.
template <class Node, class MakeNode>
Offer offer(Node *head, MakeNode make_node, const RoomWait &wait) {
    MutexLock lock(mosq_mutex);
    while (length(head) >= MOSQ_QUEUE_MAX) {
        MutexUnlock unlocked(mosq_mutex);
        if (!wait_a_step(wait)) return Offer::not_drained;
    }
    Node *node = make_node();
    if (!node) return Offer::no_memory;
    append(head, node);
    return Offer::queued;
}

}  // namespace inbound_queue
