// Random spread of the agents' retry waits. The APs of a fleet that lose
// their broker at one moment (a restart of the controller) would otherwise
// try again at the same moments, 1, 2, 4 ... s later, and come back in one
// burst of connects. Both agents use it:
//   - a wait of nominal length W (Fenwire's growing waits between cycles
//     without an accepted join) becomes uniformly [W/2, 3W/2], kept within
//     the wait's own bounds (at least 1 s, at most 60 s);
//   - after a lost link the network thread pauses uniformly [0, 1) s before
//     the library's first retry (ostrel) or before the reset that reconnects
//     (Fenwire), so that each AP retries at a phase of its own.
// The source is a generator seeded once from the clock and the process id;
// tests seed it or replace it.
#pragma once

#include <cstdint>

namespace retry_jitter {

// A number uniformly from [0, 1).
using Source = double (*)();
// Replaces the source; null puts back the generator.
void set_source(Source source);
// Seeds the generator (and puts it back as the source).
void seed(uint32_t value);

// `nominal_us` spread uniformly over [nominal/2, 3 nominal/2], then kept
// within [least_us, most_us].
uint64_t spread_us(uint64_t nominal_us, uint64_t least_us, uint64_t most_us);

// The pause after a lost link: uniformly [0, 1) s; the second slept on the
// agent's clock.
uint64_t lost_link_pause_us();
void pause_after_lost_link();

}  // namespace retry_jitter
