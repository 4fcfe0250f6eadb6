#include "msg_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "node_list.h"

MosqNode *mosqhead = nullptr;

int initMosqList(MosqNode **head) {
    MosqNode *node = inbound_queue::new_node<MosqNode>();
    if (!node) {
        std::puts("malloc fail");
        return 1;
    }
    *head = node;
    return 0;
}

void MosqLinstinsert(MosqNode *head, MosqNode *node) {
    inbound_queue::append(head, node);
}

int MosqListdelete(MosqNode *head, int index) {
    return node_list::delete_at(head, index, inbound_queue::free_node<MosqNode>);
}

int ismosqlistnil(const MosqNode *head) {
    return head && head->next ? 1 : 0;
}

int mosqlistlen(const MosqNode *head) {
    return inbound_queue::length(head);
}

MosqNode *mosq_node_copy(const void *payload, std::size_t len) {
    MosqNode *node = inbound_queue::new_node<MosqNode>();
    if (!node) return nullptr;
    node->payload = static_cast<char *>(std::calloc(len + 1, 1));
    if (!node->payload) {
        std::free(node);
        return nullptr;
    }
    const void *zero = std::memchr(payload, 0, len);
    std::size_t text = zero ? static_cast<std::size_t>(static_cast<const char *>(zero) -
                                                       static_cast<const char *>(payload))
                            : len;
    std::memcpy(node->payload, payload, text);
    return node;
}

void MosqListClean(MosqNode *head) {
    inbound_queue::clear(head);
}
