// The settings every simulator has, whatever its protocol.
#pragma once

#include <string>

namespace sim {

// How a simulator answers an AP's join and configure requests.
struct ProvisionResults {
    int join_result = 0;    // 0 accepts a join
    int config_result = 0;  // 0 accepts a configuration
};

// Where a simulator's broker is, and what it keeps of what it hears and says.
struct SimSettings {
    std::string host = "127.0.0.1";
    int port = 1883;
    // false: events go to on_event only, for a fleet that runs for hours.
    bool keep_events = true;
};

}  // namespace sim
