// The messages waiting for the join and the configure state. While the
// agent joins or configures, every message the network thread receives
// waits in the state's queue, oldest first, until the state's next poll
// (once a second) hands them to its parser: a controller that sends more
// than the response before that poll no longer replaces the response
// before it is looked at.
//
// Each queue holds at most MOSQ_QUEUE_MAX messages. The network thread must
// never wait on a state that looks only once a second, so a message that
// finds its queue full pushes the oldest out, with a log line.
//
// None of these operations locks; callers hold mosq_mutex. AP_STATE and
// configed change under mosq_mutex when a response is accepted, so a
// message routed under the lock never lands in a queue its state has left.
#pragma once

#include "mqtt_queue.h"

struct ResponseQueue {
    MosqNode head;     // carries no message
    const char *name;  // for the log: "join", "config"
};

extern ResponseQueue join_responses;    // AP_STATE AP_NOT_JOINED
extern ResponseQueue config_responses;  // AP_STATE AP_JOINED, configed 0

// Where a message received now goes, by AP_STATE and configed.
enum class Inbound { join, config, run, ignored };
Inbound inbound_route();
// The response queue of a route; null for the run queue and for ignored.
ResponseQueue *response_queue(Inbound route);

// Appends `node` (from mosq_node_copy; the queue owns it from now on).
void hold_response(ResponseQueue &q, MosqNode *node);
// Unlinks the oldest message and hands it over (free it with
// inbound_queue::free_node); null when none waits.
MosqNode *take_response(ResponseQueue &q);
// Called once a response of `q` is accepted (AP_STATE changed): moves the
// messages still waiting behind it to where a message received now goes
// (inbound_route), oldest first, after those already there, with a log
// line. They are the next state's: a controller may send its next message
// before the agent has looked at its response. Where nothing takes them
// (configed already 1) they are freed.
void pass_on_responses(ResponseQueue &q);
// Frees every message of both queues.
void discard_responses();
