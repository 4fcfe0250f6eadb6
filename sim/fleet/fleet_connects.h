// The connections a mosquitto broker accepted, from its log with connection
// messages on: "EPOCH: New client connected from ADDRESS as ID (...)."
#pragma once

#include <string>
#include <vector>

namespace sim {

struct ConnectHeard {
    double t;        // on the caller's clock: the log's epoch second minus `epoch_at_zero`
    std::string id;  // the client identifier
};

std::vector<ConnectHeard> broker_connects(const std::string &log, double epoch_at_zero);

}  // namespace sim
