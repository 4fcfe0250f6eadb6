// A long broker outage with station churn every second, for each agent in
// its run state with the sample script and its heartbeat intervals: the
// agent grows by at most 256 kB over the outage however long it lasts, the
// reconnect hands the broker at most the bound of pending messages
// (mqtt_session::kMaxPendingMessages), and one line says how many were
// dropped (none and no line where nothing waits for the broker). Fenwire ends its session when the link drops, so its case that
// matters is a frozen broker (the connection stays open, nothing is
// acknowledged) until its keep-alive or its heartbeats end the session; the
// plain outage runs too. ostrel keeps one session across outages with the
// library's reconnects, so the broker goes away for it.
//
// The outage lasts OUTAGE_SECONDS (default 120). Each case prints one line
// of figures, "[outage] AGENT before=..kB max_during=..kB after=..kB
// replayed=N dropped_line='...'".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "mqtt_session.h"
#include "rigs.h"
#include "station_events.h"
#include "wait_until.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

// Growth of Private_Dirty over the outage (the largest reading during it
// against the reading before): what a bounded queue of pending messages and
// the agent's station list may take, well below a copy of every message of
// a two-minute outage (some 240 station events and the heartbeats).
constexpr long kMaxGrowthKb = 256;
// What the first seconds after the broker is back count as the replay: from
// the agent's first message after that moment on.
constexpr int kReplaySeconds = 10;
const std::string kDroppedLine = "outbound messages dropped";
// Messages an agent may send anew within the replay window, beside the
// replay itself.
constexpr size_t kNewInWindow = 8;

int outage_seconds() {
    const char *v = std::getenv("OUTAGE_SECONDS");
    int s = v ? std::atoi(v) : 0;
    return s > 0 ? s : 120;
}

struct Case {
    std::string agent;
    bool frozen;  // SIGSTOP: connections stay open; else the broker is gone
    // Whether messages wait for the broker, and so some are dropped: not in
    // Fenwire's plain outage, where its session ends with the link and
    // nothing is published until a new one is up.
    bool drops;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.agent << (c.frozen ? " frozen broker" : " broker down");
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return info.param.agent + (info.param.frozen ? "_FrozenBroker" : "_BrokerDown");
}

std::string tail(const std::string &text, size_t n = 8000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

// Messages the broker received from the agent (client id "tavrin_" + SN)
// in its log from `offset` on. The broker's own log counts them whatever
// the moment of the agent's reconnect: a subscriber started with the
// restarted broker races the agent's first publishes, and one connected
// before a freeze loses its session to its own keep-alive meanwhile.
size_t agent_publishes(const sandbox::Broker &broker, size_t offset) {
    std::string log = broker.log();
    return count_lines_with(log.size() > offset ? log.substr(offset) : std::string(),
                            "Received PUBLISH from tavrin_" + kSn + " ");
}

// The last line holding `what`, or "".
std::string last_line_with(const std::string &text, const std::string &what) {
    std::istringstream in(text);
    std::string found;
    for (std::string l; std::getline(in, l);)
        if (has(l, what)) found = l;
    return found;
}

// Station churn, one tick a second: the next of 64 stations joins and,
// with 8 associated, the oldest leaves.
class Churn {
  public:
    explicit Churn(Rig &r) : wifi_(r.wifi_dir()) {}
    void tick() {
        wifi_.send(true, 0xB00000 + n_ % 64, 100);
        if (n_ >= 8) wifi_.send(false, 0xB00000 + (n_ - 8) % 64, 100);
        ++n_;
    }

  private:
    sandbox::EventSender wifi_;
    unsigned n_ = 0;
};

struct OutageFigures {
    long max_during_kb = -1;
    size_t replayed = 0;
    size_t dropped_lines = 0;
    std::string dropped_line;
};

// One outage of `seconds` with churn, Private_Dirty read every 10 s; then
// the broker comes back, the replay is counted and the agent must answer.
void outage(Rig &r, Churn &churn, bool frozen, int seconds, OutageFigures &out) {
    const size_t dropped_before = count_lines_with(r.log(), kDroppedLine);
    if (frozen)
        r.broker.freeze();
    else
        r.broker.stop();
    const auto begin = Clock::now();
    for (int tick = 1; tick <= seconds; ++tick) {
        churn.tick();
        std::this_thread::sleep_until(begin + std::chrono::seconds(tick));
        if (tick % 10 == 0 || tick == seconds) {
            const long now_kb = steady_private_dirty_kb(r.pid(), 3);
            ASSERT_GE(now_kb, 0) << "gone after " << tick << " s\n" << tail(r.log());
            out.max_during_kb = std::max(out.max_during_kb, now_kb);
        }
    }

    // Back, with no churn and no requests until the replay is counted.
    const size_t offset = r.broker.log().size();
    if (frozen)
        r.broker.thaw();
    else
        r.broker.start();
    ASSERT_TRUE(sandbox::wait_until([&] { return agent_publishes(r.broker, offset) > 0; }, 150000))
        << "nothing from the agent since the broker is back\n"
        << tail(r.log());
    std::this_thread::sleep_for(std::chrono::seconds(kReplaySeconds));
    out.replayed = agent_publishes(r.broker, offset);

    ASSERT_TRUE(r.answers(120000)) << tail(r.log());
    // The count of dropped messages is written once the link is back.
    sandbox::wait_until(
        [&] { return count_lines_with(r.log(), kDroppedLine) > dropped_before; }, 10000);
    const std::string log = r.log();
    out.dropped_lines = count_lines_with(log, kDroppedLine) - dropped_before;
    out.dropped_line = last_line_with(log, kDroppedLine);
}

class LongOutage : public ::testing::TestWithParam<Case> {};

TEST_P(LongOutage, GrowsLittleAndReplaysAtMostTheBound) {
    const Case c = GetParam();
    const int seconds = outage_seconds();
    auto rig = make_rig(c.agent);
    Rig &r = *rig;
    // The sample script's own heartbeat intervals and keep-alive, in place
    // of the short ones the other fault scenarios use.
    if (c.agent == "Fenwire") {
        r.box.env("FENWIRE_HEARTBEAT_TIMEOUT", "10");
        r.box.env("FENWIRE_HEARTBEAT_TIMES", "6");
    } else {
        r.box.env("OSTREL_SERVER_INTERVAL", "30");
        r.box.env("OSTREL_SERVER_KEEPLIVE", "60");
    }
    r.start();
    ASSERT_TRUE(r.wait_runs(1)) << r.log();
    ASSERT_TRUE(r.answers()) << r.log();
    ASSERT_TRUE(sandbox::wait_until([&] { return r.box.exists(r.wifi_rel + "/events.sock"); }));
    Churn churn(r);

    // Warm-up: a short outage of the same kind, then a while of churn in
    // the run state.
    OutageFigures warm;
    ASSERT_NO_FATAL_FAILURE(outage(r, churn, c.frozen, 10, warm));
    for (int i = 0; i < 10; ++i) {
        churn.tick();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const long before_kb = steady_private_dirty_kb(r.pid());
    ASSERT_GE(before_kb, 0) << r.log();

    OutageFigures f;
    ASSERT_NO_FATAL_FAILURE(outage(r, churn, c.frozen, seconds, f));
    std::this_thread::sleep_for(std::chrono::seconds(10));  // a release of idle memory or two
    const long after_kb = steady_private_dirty_kb(r.pid());

    std::cout << "[outage] " << c.agent << " before=" << before_kb
              << "kB max_during=" << f.max_during_kb << "kB after=" << after_kb
              << "kB replayed=" << f.replayed << " dropped_line='" << f.dropped_line << "' ("
              << (c.frozen ? "frozen broker" : "broker down") << ", " << seconds << " s)"
              << std::endl;

    EXPECT_TRUE(r.running());
    EXPECT_LE(f.max_during_kb - before_kb, kMaxGrowthKb);
    // The replay, and what the agent sends anew within the window: its
    // heartbeat, the station records it drains meanwhile.
    EXPECT_LE(f.replayed, mqtt_session::kMaxPendingMessages + kNewInWindow)
        << tail(r.broker.log());
    EXPECT_EQ(f.dropped_lines, c.drops ? 1u : 0u) << tail(r.log());
}

INSTANTIATE_TEST_SUITE_P(BothAgents, LongOutage,
                         ::testing::Values(Case{"Fenwire", true, true},
                                           Case{"Fenwire", false, false},
                                           Case{"ostrel", false, true}),
                         case_name);

}  // namespace
}  // namespace faults
