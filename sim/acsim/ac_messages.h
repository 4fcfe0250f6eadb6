// What acsim makes of one message: the answer it sends back and a one-line
// reading for people. Pure functions over the message, so they can be
// fuzzed without a broker.
#pragma once

#include <string>

#include "json_fields.h"
#include "sim_event.h"
#include "sim_settings.h"

namespace sim {

// How the controller answers, as AcSettings holds it.
struct AcPolicy : ProvisionResults {
    bool answer_heartbeats = true;
};

struct AcAnswer {
    enum Kind { None, Message, Run } kind = None;
    std::string type;     // Message: its type
    ordered_json fields;  // Message: its further fields
    int reset = 0;        // Run: the action code of a run message
};

// The answer to `msg` (parsed with parse_object) from an AP.
AcAnswer ac_answer(const json &msg, const AcPolicy &policy);

// A one-line human reading of an event of acsim (its kind is the message's
// "type" field), for the command and the demo.
std::string describe_ac(const SimEvent &e);

}  // namespace sim
