// The spread of the agents' retry waits: its range and bounds, a seeded
// source that repeats, and the pause after a lost link in virtual time.
#include "retry_jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "vclock.h"

namespace {

class RetryJitter : public ::testing::Test {
  protected:
    void TearDown() override { retry_jitter::set_source(nullptr); }
};

TEST_F(RetryJitter, WaitsSpreadOverHalfToOneAndAHalfWithinTheirBounds) {
    retry_jitter::seed(1);
    struct Case {
        uint64_t nominal, least, most;
    } cases[] = {{2000000, 1000000, 60000000},    // 1 to 3 s
                 {1000000, 1000000, 60000000},    // the floor: 1 to 1.5 s
                 {60000000, 1000000, 60000000}};  // the cap: 30 to 60 s
    for (const Case &c : cases) {
        const uint64_t lo = std::max(c.nominal / 2, c.least);
        const uint64_t hi = std::min(c.nominal * 3 / 2, c.most);
        std::set<uint64_t> tenths;  // of the range that was hit
        for (int i = 0; i < 2000; ++i) {
            uint64_t w = retry_jitter::spread_us(c.nominal, c.least, c.most);
            ASSERT_GE(w, lo) << c.nominal;
            ASSERT_LE(w, hi) << c.nominal;
            tenths.insert(std::min<uint64_t>(9, (w - lo) * 10 / (hi - lo)));
        }
        EXPECT_EQ(tenths.size(), 10u) << "spread over the range, not lumped: " << c.nominal;
    }
}

TEST_F(RetryJitter, ASeedRepeatsItsWaitsAndAFixedSourceGivesTheNominal) {
    auto series = [](uint32_t seed) {
        retry_jitter::seed(seed);
        std::vector<uint64_t> w;
        for (int i = 0; i < 8; ++i) w.push_back(retry_jitter::spread_us(4000000, 0, 60000000));
        return w;
    };
    EXPECT_EQ(series(42), series(42));
    EXPECT_NE(series(42), series(43));
    retry_jitter::set_source([] { return 0.5; });
    EXPECT_EQ(retry_jitter::spread_us(4000000, 0, 60000000), 4000000u);
}

TEST_F(RetryJitter, ThePauseAfterALostLinkIsUnderASecondOnTheAgentsClock) {
    retry_jitter::seed(3);
    std::set<uint64_t> pauses;
    for (int i = 0; i < 50; ++i) {
        plat::VirtualClock clock;
        retry_jitter::pause_after_lost_link();
        EXPECT_LT(clock.elapsed_us(), 1000000u);
        pauses.insert(clock.elapsed_us() / 100000);
    }
    EXPECT_GE(pauses.size(), 8u) << "spread over the second";
}

}  // namespace
