/*
 * Picks where an inbound message goes from AP_STATE and configed: the join queue, the config
 * queue, the run queue behind mosqhead, or nowhere. The two response queues stay bounded.
 * hold_response fills them and take_response drains them. Once a response is accepted,
 * pass_on_responses moves its leftovers to the route the new state selects.
 */
#include "response_queue.h"

#include "debug_log.h"
#include "fenwire.h"

#define LOG(...) FW_LOG("utils", __VA_ARGS__)

ResponseQueue join_responses = {{}, "join"};
ResponseQueue config_responses = {{}, "config"};

namespace {

// Appends `node` behind `head`, first dropping the oldest message when
// MOSQ_QUEUE_MAX wait already.
void append_bounded(MosqNode *head, MosqNode *node, const char *name) {
    // With MOSQ_QUEUE_MAX messages already waiting, the oldest is removed first, so the length is
    // still MOSQ_QUEUE_MAX after the append and the caller never blocks.
    if (inbound_queue::length(head) >= MOSQ_QUEUE_MAX) {
        LOG("%s queue full, oldest message of %u bytes dropped\n", name,
            static_cast<unsigned>(head->next->len));
        inbound_queue::remove_after(head);
    }
    inbound_queue::append(head, node);
}

}  // namespace

Inbound inbound_route() {
    switch (AP_STATE.load()) {
        case AP_NOT_JOINED:
            return Inbound::join;
        case AP_JOINED:
            // Once configed is 1, the configure response has been accepted, so further messages in
            // AP_JOINED are not kept.
            return configed.load() == 1 ? Inbound::ignored : Inbound::config;
        case AP_CONFIGURED:
            return Inbound::run;
        default:
            return Inbound::ignored;
    }
}

ResponseQueue *response_queue(Inbound route) {
    switch (route) {
        case Inbound::join:
            return &join_responses;
        case Inbound::config:
            return &config_responses;
        default:
            return nullptr;
    }
}

void hold_response(ResponseQueue &q, MosqNode *node) {
    // The link is cleared so the node enters as a single message and drags no other nodes into the
    // queue.
    node->next = nullptr;
    append_bounded(&q.head, node, q.name);
}

MosqNode *take_response(ResponseQueue &q) {
    MosqNode *first = q.head.next;
    if (!first) return nullptr;
    q.head.next = first->next;
    first->next = nullptr;
    return first;
}

void pass_on_responses(ResponseQueue &q) {
    const Inbound route = inbound_route();
    ResponseQueue *to = response_queue(route);
    // The same target means the route did not change; an empty queue also returns, with no log
    // line.
    if (to == &q || !q.head.next) return;
    // The run route has no ResponseQueue, so it maps to mosqhead. The ignored route gets no
    // target, and its messages are freed in the loop below.
    MosqNode *to_head = to ? &to->head : route == Inbound::run ? mosqhead : nullptr;
    const char *to_name = to ? to->name : "run";
    int n = 0;
    while (MosqNode *msg = take_response(q)) {
        ++n;
        if (to_head)
            append_bounded(to_head, msg, to_name);
        else
            inbound_queue::free_node(msg);
    }
    if (to_head)
        LOG("%s response accepted, %d later messages passed on to the %s queue\n", q.name, n,
            to_name);
    else
        LOG("%s response accepted, %d later messages dropped\n", q.name, n);
}

void discard_responses() {
    inbound_queue::clear(&join_responses.head);
    inbound_queue::clear(&config_responses.head);
}
