/*
 * Draws uniform numbers for the retry spreads, either from a Source that set_source installed or
 * from a Mersenne Twister. The Twister is seeded under the mutex on its first use. seed() fixes
 * the Twister's seed and drops any installed Source.
 */
#include "retry_jitter.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "clock.h"

namespace retry_jitter {
namespace {

std::mutex mu;
std::mt19937 generator;
bool seeded = false;
std::atomic<Source> source{nullptr};

double from_generator() {
    std::lock_guard<std::mutex> lock(mu);
    if (!seeded) {
        generator.seed(static_cast<uint32_t>(plat::monotonic_us()) ^
                       (static_cast<uint32_t>(getpid()) << 16));
        seeded = true;
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

double draw() {
    Source s = source;
    double u = s ? s() : from_generator();
    // The clamp keeps a Source's value below 1, so the factor in spread_us stays under 1.5 and the
    // pause stays under one second.
    return std::clamp(u, 0.0, 0.999999);
}

}  // namespace

void set_source(Source s) {
    source = s;
}

void seed(uint32_t value) {
    std::lock_guard<std::mutex> lock(mu);
    generator.seed(value);
    seeded = true;
    source = nullptr;
}

uint64_t spread_us(uint64_t nominal_us, uint64_t least_us, uint64_t most_us) {
    // With a nominal of 4 s and a draw of 0.75, the factor is 1.25 and the spread is 5 s. That
    // spread is then kept between least_us and most_us.
    const double factor = 0.5 + draw();
    const auto spread = static_cast<uint64_t>(static_cast<double>(nominal_us) * factor);
    return std::min(std::max(spread, least_us), most_us);
}

uint64_t lost_link_pause_us() {
    return static_cast<uint64_t>(draw() * 1000000.0);
}

void pause_after_lost_link() {
    plat::usleep(static_cast<unsigned long>(lost_link_pause_us()));
}

}  // namespace retry_jitter
