// Instructions an agent executes per second, counted by callgrind: the
// machine's PMU may be absent (a virtual machine), and a count of executed
// instructions, unlike a CPU share, does not move with what else the machine
// runs. The agent runs under valgrind in its rig (Rig::wrapper); the counters
// are zeroed, and after the window dumped, by callgrind_control run in the
// agent's namespaces; the dumps land in the sandbox's /tmp. User-space
// instructions only: the kernel's share of a system call is not counted.
#pragma once

#include <string>

#include "rigs.h"

namespace bench {

// Runs `rig`'s agent under callgrind; call before rig.start().
void count_instructions(faults::Rig &rig);

// User-space instructions per second over a window of `seconds` from now
// (the agent's every thread); -1 when the counters could not be read. With
// `keep` set, the window's dump is copied there for callgrind_annotate.
double instructions_per_second(faults::Rig &rig, int seconds, const std::string &keep = "");

}  // namespace bench
