// The two agents as a check sees them: each one's contract with its script,
// and its run, which reads and calls in the order the agent's states do,
// feeding the parsers the messages of `inputs`.
#pragma once

#include "contract.h"
#include "inputs.h"
#include "session.h"

namespace scriptcheck {

const Contract &fenwire_contract();
void run_fenwire(Session &s, const Inputs &inputs);

const Contract &ostrel_contract();
void run_ostrel(Session &s, const Inputs &inputs);

// Steps both runs take (shared_steps.cpp).
// The script's own bounds, as both agents read them after the load.
void read_script_bounds(Session &s);
// Hands each message to the parser `function`; none noted as `why`.
void parse_each(Session &s, const char *function, const std::vector<Message> &messages,
                const char *why);
// Station values: the MAC text of station `i`, and a text of exactly `n`
// characters (a field filled to its size).
std::string station_mac(int i);
std::string filled(const char *stem, std::size_t n);

}  // namespace scriptcheck
