/*
 * Waits between connect tries: a lost link resets the failure count, and each failure doubles a
 * jittered wait.
 */
#include "link_backoff.h"

#include <algorithm>

#include "retry_jitter.h"

uint64_t LinkBackoff::after_loss_us() {
    failures_ = 0;
    return retry_jitter::lost_link_pause_us();
}

uint64_t LinkBackoff::after_failure_us() {
    // A shift of 5 gives 32 s, which the min below clips to kMostUs.
    const unsigned shift = std::min(failures_, 5u);
    ++failures_;
    const uint64_t nominal = std::min(kLeastUs << shift, kMostUs);
    return retry_jitter::spread_us(nominal, kLeastUs, kMostUs);
}
