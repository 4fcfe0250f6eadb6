// What the agent would make of one value or one call, as findings: an error
// is something the agent would refuse or mis-read, a note something a
// script author should know (a conversion, a shell command).
#pragma once

#include <vector>

#include "contract.h"
#include "probe.h"
#include "session.h"

namespace scriptcheck {

std::vector<Finding> check_global(const GlobalRule &rule, const GlobalRecord &rec);
// `rec` is the global named as the function.
std::vector<Finding> check_presence(const FunctionRule &rule, const GlobalRecord &rec);
// `image_in_place`: whether /tmp/firmware.img was a regular file right
// after the call (an upgrade flag needs one).
std::vector<Finding> check_call(const FunctionRule &rule, const CallRecord &rec,
                                bool image_in_place);

// The note of something a checked script tried and was refused (confine.h).
std::string refusal_text(const Command &refused);

// What the agent makes of one result, in a few words ("accepted", "state
// 2", "no flash"), or empty when it takes the value as it is.
std::string reading(const ValueRule &rule, const Value &v);

}  // namespace scriptcheck
