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

// Station values shared by both runs: the MAC text of station `i`, and a
// text of exactly `n` characters (a field filled to its size).
std::string station_mac(int i);
std::string filled(const char *stem, std::size_t n);

}  // namespace scriptcheck
