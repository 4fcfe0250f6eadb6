/*
 * Wraps the inbound_queue list operations for MosqNode messages. The receiving side builds a node
 * holding its own zeroed payload copy with mosq_node_copy and appends it. The main side drains the
 * oldest message with handlMess, which hands out a second copy before unlinking and freeing the
 * original.
 */
#include "mqtt_queue.h"

#include <cstdlib>
#include <cstring>

#include "debug_log.h"

MosqNode *mosqhead = nullptr;

namespace {

// A zeroed heap copy of `len` bytes (at least one byte is allocated, so an
// empty payload still yields a valid pointer).
unsigned char *copy_bytes(const void *src, uint32_t len) {
    // A zero length still allocates one byte, because calloc of zero bytes may return null, which
    // would read as out of memory.
    auto *p = static_cast<unsigned char *>(std::calloc(len ? len : 1, 1));
    if (p && len) std::memcpy(p, src, len);
    return p;
}

}  // namespace

int initMosqList(MosqNode **node) {
    MosqNode *n = inbound_queue::new_node<MosqNode>();
    if (!n) {
        FW_LOG("utils", "malloc fail\n");
        return 1;
    }
    *node = n;
    return 0;
}

void MosqLinstinsert(MosqNode *head, MosqNode *node) {
    inbound_queue::append(head, node);
}

int MosqListdelete(MosqNode *head) {
    if (head->next) inbound_queue::remove_after(head);
    return 0;
}

int handlMess(MosqNode *head, MosqNode *out) {
    MosqNode *first = head->next;
    if (!first) return 0;
    // The copy is made before unlinking, so a failed allocation leaves the message queued for the
    // next call.
    unsigned char *copy = copy_bytes(first->payload, first->len);
    if (!copy) {
        FW_LOG("utils", "malloc fail\n");
        return 0;
    }
    out->next = nullptr;
    out->len = first->len;
    out->payload = copy;
    MosqListdelete(head);
    return 1;
}

int MosqListClean(MosqNode *head) {
    inbound_queue::clear(head);
    return 0;
}

int mosqlistlen(MosqNode *head) {
    return inbound_queue::length(head);
}

MosqNode *mosq_node_copy(const void *payload, uint32_t len) {
    MosqNode *node = inbound_queue::new_node<MosqNode>();
    unsigned char *copy = node ? copy_bytes(payload, len) : nullptr;
    if (!copy) {
        // When the node itself failed, node is null and freeing it does nothing; when only the
        // copy failed, the empty node is released.
        std::free(node);
        return nullptr;
    }
    node->len = len;
    node->payload = copy;
    return node;
}
