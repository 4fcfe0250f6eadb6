// Closing every descriptor above standard error in a child between fork() and
// exec(), so that a command the agents start keeps none of their sockets or
// files. Everything after prepare_sweep() is async-signal-safe: no
// allocation, no locks, only system calls, as a child of a threaded process
// requires.
#pragma once

namespace plat {

struct DescriptorSweep {
    int limit;  // the last resort closes every number below this
};

// Called before fork(): reads the descriptor limit.
DescriptorSweep prepare_sweep();

// Closes descriptors 3 and up: close_range() where the kernel has it, else
// each one /proc/self/fd lists, else every number below the limit.
void sweep_descriptors(const DescriptorSweep &sweep);

// The three ways apart, for tests. The first two return false when they
// could not do the whole job here; the next way then closes what is left.
bool sweep_by_range();
bool sweep_by_listing();
void sweep_below(int limit);

}  // namespace plat
