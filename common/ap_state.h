// AP_STATE: how far provisioning has come. Both agents' MQTT network threads
// read it to decide what an inbound message is; the main thread moves it on
// (and, in ostrel, the network thread too, as it passes the responses on).
#pragma once

#include <atomic>

enum ApProgress : int {
    AP_NOT_JOINED = 0,  // joining: a message is the join response
    AP_JOINED = 1,      // configuring: a message is the configure response
    AP_CONFIGURED = 2,  // running: messages go to the inbound queue
};

extern std::atomic<int> AP_STATE;
