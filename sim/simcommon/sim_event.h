// One message a simulator heard from an AP or sent to it: what both
// simulators record, count and print.
#pragma once

#include <string>

namespace sim {

struct SimEvent {
    bool from_ap;         // true: heard from the AP; false: sent to it
    std::string sn;       // the AP's serial number (from the topic)
    std::string topic;    // where it went
    std::string kind;     // what the message is, as the simulator's protocol names it
    std::string payload;  // the whole message
};

}  // namespace sim
