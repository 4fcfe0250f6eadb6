// The waits between a session's own connect attempts once its link is
// lost: the first try after a pause under a second (so the APs of a fleet
// that lost their broker together come back at phases of their own), then
// 1, 2, 4, 8, 16 and 30 s, each spread over half to one and a half of its
// length within 1 s and 30 s (retry_jitter.h). An accepted connect starts
// the series again.
#pragma once

#include <cstdint>

class LinkBackoff {
  public:
    static constexpr uint64_t kLeastUs = 1000000;
    static constexpr uint64_t kMostUs = 30000000;

    // The wait before the first try after a lost link.
    uint64_t after_loss_us();
    // The wait after a failed try.
    uint64_t after_failure_us();
    void reset() { failures_ = 0; }

  private:
    unsigned failures_ = 0;
};
