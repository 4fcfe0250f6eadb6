// Fenwire's inbound message queue (common/inbound_queue.h): each message is
// a heap copy of the payload bytes with their length, not terminated.
// None of these operations locks; callers hold mosq_mutex.
#pragma once

#include <cstdint>

#include "inbound_queue.h"

struct MosqNode {
    unsigned char *payload;  // own heap copy, not terminated; owned by the node
    uint32_t len;
    MosqNode *next;
};

extern MosqNode *mosqhead;

// Allocates an empty node into *node: 0, or 1 when out of memory.
int initMosqList(MosqNode **node);
void MosqLinstinsert(MosqNode *head, MosqNode *node);
// Unlinks and frees the oldest message; the queue must not be empty.
int MosqListdelete(MosqNode *head);
// Moves the oldest message into `out` (a fresh copy the caller frees) and
// removes it from the queue: 1, or 0 when the queue is empty or the copy
// cannot be made (then the message stays queued and `out` is untouched).
int handlMess(MosqNode *head, MosqNode *out);
int MosqListClean(MosqNode *head);
int mosqlistlen(MosqNode *head);

// A message node holding a copy of `len` bytes; null when it cannot be
// allocated.
MosqNode *mosq_node_copy(const void *payload, uint32_t len);
