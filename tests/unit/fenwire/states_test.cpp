// The provisioning states in virtual time: requests published, sleeps taken,
// responses handed over through the slots as the MQTT thread fills them.
#include "states.h"
#include "retry_jitter.h"

#include "fenwire_fixture.h"
#include "files.h"
#include "idle_loop.h"
#include "mqtt_lib.h"
#include "mqtt_session.h"
#include "run_reports.h"

namespace fenwire_test {
namespace {

using States = FenwireTest;

TEST_F(States, DiscoveryReadsTheSettingsAfterTheScriptRan) {
    lua("function APEnterDiscovery() JOIN_TIMES = 4; CONFIG_TIMEOUT = 9; return 2 end");
    AP_STATE = AP_CONFIGURED;
    EXPECT_EQ(APEnterDiscovery(L), 2);
    EXPECT_EQ(join_times, 4);
    EXPECT_EQ(join_timeout, 5);
    EXPECT_EQ(config_times, 2);
    EXPECT_EQ(config_timeout, 9);
    EXPECT_EQ(AP_STATE, AP_NOT_JOINED);
    EXPECT_EQ(log_count("Set join retry times = 4"), 1);
    EXPECT_EQ(log_count("Set config timeout = 9s"), 1);
}

TEST_F(States, DiscoveryThatFailsRunsAgainAndMissingSettingsReadZero) {
    lua("APEnterDiscovery = nil; JOIN_TIMES = nil; JOIN_TIMEOUT = 'x'");
    EXPECT_EQ(APEnterDiscovery(L), 1);
    EXPECT_EQ(join_times, 0);
    EXPECT_EQ(join_timeout, 0);
    EXPECT_NE(log_text().find("error "), std::string::npos);
}

TEST_F(States, ARunawayDiscoveryIsStoppedAndRunsAgainLikeAFailedOne) {
    luacall::set_limits(L, {1000, 0});
    lua("function APEnterDiscovery() while true do end end");
    EXPECT_EQ(fenwire_step(L, STATE_DISCOVERY), STATE_DISCOVERY);
    EXPECT_EQ(log_count("error script call APEnterDiscovery stopped after 1000 instructions"), 1);
    lua("function APEnterDiscovery() return 2 end");
    EXPECT_EQ(fenwire_step(L, STATE_DISCOVERY), STATE_JOIN);
}

TEST_F(States, DiscoveryDiscardsEveryWaitingResponse) {
    mqtt_deliver("accept", 6);
    mqtt_deliver("more", 4);
    AP_STATE = AP_JOINED;
    mqtt_deliver("config-ok", 9);
    ASSERT_EQ(waiting(join_responses).size(), 2u);
    ASSERT_EQ(waiting(config_responses).size(), 1u);
    APEnterDiscovery(L);
    EXPECT_TRUE(waiting(join_responses).empty());
    EXPECT_TRUE(waiting(config_responses).empty());
}

TEST_F(States, JoinWithoutAnswerMakesEveryAttemptAndResets) {
    APEnterDiscovery(L);  // 3 attempts of 5 polls
    EXPECT_EQ(APEnterJoin(L), STATE_RESET);
    ASSERT_EQ(capture.sent.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(capture.sent[i].payload, "join:0");
        EXPECT_EQ(capture.sent[i].topic, "config/AB12");
        EXPECT_EQ(capture.sent[i].qos, 1);
        EXPECT_TRUE(capture.sent[i].retain);
        EXPECT_DOUBLE_EQ(capture.sent[i].at, 6.0 * i);  // 1 s after sending + 5 polls
    }
    EXPECT_DOUBLE_EQ(clock.elapsed(), 18.0);
    EXPECT_EQ(clock.sleeps(), 18u);
    EXPECT_EQ(log_count("ap wait join response timeout 1"), 1);
    EXPECT_EQ(log_count("ap wait join response timeout 3"), 1);
    EXPECT_EQ(log_count("send join request"), 3);
}

TEST_F(States, JoinResponseDuringTheFirstSleepIsFoundByTheFirstPoll) {
    APEnterDiscovery(L);
    deliver_at(0.5, "accept");
    EXPECT_EQ(APEnterJoin(L), STATE_CONFIGURE);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 1.0);
    EXPECT_EQ(capture.sent.size(), 1u);
    EXPECT_EQ(AP_STATE, AP_JOINED);
    EXPECT_TRUE(waiting(join_responses).empty());
    EXPECT_EQ(log_count("get join response, goto config"), 1);
    // The configure path reads the heartbeat settings.
    EXPECT_EQ(heart_out, 11);
    EXPECT_EQ(heart_times, 7);
    EXPECT_EQ(log_count("Set heartbeat timeout times = 7"), 1);
    EXPECT_EQ(log_count("Set heartbeat interval = 11s"), 1);
}

TEST_F(States, ResponsesBetweenPollsAreParsedInOrderUntilOneIsAccepted) {
    APEnterDiscovery(L);
    deliver_at(2.2, "first");
    deliver_at(2.6, "accept");
    deliver_at(2.8, "after");
    EXPECT_EQ(APEnterJoin(L), STATE_CONFIGURE);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 3.0);
    EXPECT_EQ(lua_strings("parsed"), (std::vector<std::string>{"first", "accept"}));
    EXPECT_EQ(log_count("APParseJoinResponseMessage error!"), 1);
    // The message behind the accepted one is the configure state's.
    EXPECT_TRUE(waiting(join_responses).empty());
    EXPECT_EQ(waiting(config_responses), std::vector<std::string>{"after"});
    EXPECT_EQ(log_count("join response accepted, 1 later messages passed on to the config queue"),
              1);
}

// A controller that sends a run message every second, each just after the
// response to the request before it: the response is no longer replaced
// before the poll that follows looks at it, in the join state nor in the
// configure state, and what came behind it goes on to the next state.
TEST_F(States, AChattyControllerNoLongerStarvesJoinAndConfigure) {
    APEnterDiscovery(L);
    for (int s = 0; s < 10; ++s) deliver_at(s + 0.6, "tick" + std::to_string(s));
    deliver_at(0.3, "accept");     // the join request went out at 0
    deliver_at(1.3, "config-ok");  // the configure request goes out at 1
    EXPECT_EQ(APEnterJoin(L), STATE_CONFIGURE);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 1.0);
    EXPECT_EQ(APEnterConfigure(L), STATE_RUN);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 2.0);
    EXPECT_EQ(lua_strings("parsed"), (std::vector<std::string>{"accept", "tick0", "config-ok"}));
    EXPECT_EQ(log_count("APParseJoinResponseMessage error!"), 0);
    EXPECT_EQ(log_count("APParseConfigureResponseMessage error!"), 1);
    EXPECT_EQ(log_count("config response accepted, 1 later messages passed on to the run queue"),
              1);
    MutexLock lock(mosq_mutex);
    ASSERT_EQ(mosqlistlen(mosqhead), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(mosqhead->next->payload), mosqhead->next->len),
              "tick1");
}

// The network thread never waits on a response queue: past 100 messages
// the oldest goes, with a line.
TEST_F(States, EachResponseQueueHoldsTheNewestHundred) {
    const struct {
        int ap_state;
        const ResponseQueue &q;
    } cases[] = {{AP_NOT_JOINED, join_responses}, {AP_JOINED, config_responses}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.q.name);
        AP_STATE = c.ap_state;
        for (int i = 1; i <= 102; ++i) {
            std::string m = "m" + std::to_string(i);
            mqtt_deliver(m.data(), static_cast<int>(m.size()));
        }
        auto held = waiting(c.q);
        ASSERT_EQ(held.size(), 100u);
        EXPECT_EQ(held.front(), "m3");
        EXPECT_EQ(held.back(), "m102");
        EXPECT_EQ(
            log_count(std::string(c.q.name) + " queue full, oldest message of 2 bytes dropped"), 2);
    }
    EXPECT_EQ(clock.sleeps(), 0u);
}

TEST_F(States, RejectedResponseKeepsPollingWithoutResending) {
    APEnterDiscovery(L);
    deliver_at(1.5, "nope");
    deliver_at(3.5, "accept");
    EXPECT_EQ(APEnterJoin(L), STATE_CONFIGURE);
    EXPECT_EQ(capture.sent.size(), 1u);
    EXPECT_EQ(lua_strings("parsed"), (std::vector<std::string>{"nope", "accept"}));
    EXPECT_EQ(log_count("APParseJoinResponseMessage error!"), 1);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 4.0);
}

TEST_F(States, JoinTimesZeroPublishesNothing) {
    lua("JOIN_TIMES = 0");
    APEnterDiscovery(L);
    EXPECT_EQ(APEnterJoin(L), STATE_RESET);
    EXPECT_TRUE(capture.sent.empty());
    EXPECT_EQ(clock.sleeps(), 0u);
}

TEST_F(States, JoinTimeoutZeroSendsAndSleepsButNeverPolls) {
    lua("JOIN_TIMEOUT = 0");
    APEnterDiscovery(L);
    deliver_at(0.5, "accept");
    EXPECT_EQ(APEnterJoin(L), STATE_RESET);
    EXPECT_EQ(capture.sent.size(), 3u);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 3.0);
    EXPECT_TRUE(lua_strings("parsed").empty());
}

TEST_F(States, ImageNeededLeavesTheHeartbeatSettingsAlone) {
    lua("IsNeedImage = 1");
    APEnterDiscovery(L);
    deliver_at(0.5, "accept");
    EXPECT_EQ(APEnterJoin(L), STATE_IMAGE);
    EXPECT_EQ(heart_out, 10);
    EXPECT_EQ(heart_times, 6);
}

TEST_F(States, FatModeJoinGoesToRunWithTheFlagMarker) {
    const std::string marker = dir_ + "/flag";
    run_reports_set_flag_path(marker);
    workMode = 1;
    APEnterDiscovery(L);
    deliver_at(0.5, "accept");
    deliver_at(0.7, "run-msg");
    EXPECT_EQ(APEnterJoin(L), STATE_RUN);
    EXPECT_EQ(AP_STATE, AP_CONFIGURED);
    EXPECT_EQ(mosqlistlen(mosqhead), 1);  // the run state's, as it came after the response
    EXPECT_EQ(payloads(), std::vector<std::string>{"join:1"});
    EXPECT_TRUE(shell.commands().empty());  // written by the agent, not "echo flag >/tmp/flag"
    EXPECT_EQ(sandbox::slurp(marker), "flag\n");
    EXPECT_EQ(heart_out, 11);
    run_reports_set_flag_path("/tmp/flag");
}

TEST_F(States, JoinRequestThatFailsToAssembleGoesOutEmpty) {
    lua("function AssembleAPJoinMsg() error('no join') end; JOIN_TIMES = 1");
    APEnterDiscovery(L);
    APEnterJoin(L);
    EXPECT_EQ(payloads(), std::vector<std::string>{""});
}

TEST_F(States, ImagePublishesItsRequestAndTheScriptChoosesNext) {
    EXPECT_EQ(APEnterImage(L), 4);
    EXPECT_EQ(payloads(), std::vector<std::string>{"image-req"});
    EXPECT_EQ(log_count("send image request"), 1);
    lua("APEnterImage = nil");
    EXPECT_EQ(APEnterImage(L), STATE_RESET);
}

TEST_F(States, ConfigureAcceptedGoesToRunWithAStateReportDue) {
    APEnterDiscovery(L);
    AP_STATE = AP_JOINED;
    deliver_at(5.5, "bad");
    deliver_at(6.5, "config-ok");
    EXPECT_EQ(APEnterConfigure(L), STATE_RUN);
    EXPECT_EQ(payloads(), (std::vector<std::string>{"config-req", "config-req"}));
    EXPECT_EQ(configed, 1);
    EXPECT_EQ(AP_STATE, AP_CONFIGURED);
    EXPECT_EQ(state_msg, 1);
    EXPECT_EQ(log_count("wait config response timeout (1)"), 1);
    EXPECT_EQ(log_count("APParseConfigureResponseMessage error!"), 1);
    EXPECT_EQ(log_count("get config response"), 1);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 7.0);
}

TEST_F(States, ConfigureWithoutAnswerResets) {
    APEnterDiscovery(L);
    AP_STATE = AP_JOINED;
    EXPECT_EQ(APEnterConfigure(L), STATE_RESET);
    EXPECT_EQ(capture.sent.size(), 2u);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 10.0);
    EXPECT_EQ(state_msg, 0);
}

TEST_F(States, ResponsesAfterConfigurationIsAcceptedAreNotHeld) {
    AP_STATE = AP_JOINED;
    configed = 1;
    mqtt_deliver("late", 4);
    AP_STATE = AP_NOT_JOINED;
    mqtt_deliver("", 0);
    EXPECT_TRUE(waiting(config_responses).empty());
    EXPECT_TRUE(waiting(join_responses).empty());
}

TEST_F(States, ResetLightsTheLedClearsStationsAndRunsDiscovery) {
    auto *station = static_cast<NLnode *>(std::calloc(1, sizeof(NLnode)));
    NLhead->next = station;
    configed = 1;
    EXPECT_EQ(fenwire_step(L, STATE_RESET), STATE_JOIN);
    EXPECT_EQ(shell.commands(), std::vector<std::string>{"/sbin/iface_led.sh 5 &"});
    EXPECT_EQ(NLhead->next, nullptr);
    EXPECT_EQ(configed, 0);
    EXPECT_EQ(log_count("ap enter reset"), 1);
    EXPECT_EQ(log_count("ap enter discovery"), 1);
}

TEST_F(States, RunStateLightsTheLed) {
    EXPECT_EQ(fenwire_step(L, STATE_RUN), STATE_RESET);
    EXPECT_EQ(shell.commands(), std::vector<std::string>{"/sbin/iface_led.sh 6 &"});
}

TEST_F(States, NextStateOutsideTheMachineGoesToReset) {
    for (int bad : {0, 7, -1, 1000}) {
        lua("function APEnterDiscovery() return " + std::to_string(bad) + " end");
        EXPECT_EQ(fenwire_step(L, STATE_DISCOVERY), STATE_RESET) << bad;
        EXPECT_EQ(log_count("invalid next state " + std::to_string(bad) + ", go to reset"), 1);
    }
}

// Virtual times at which the state loop enters `state`, over `steps` steps
// from Discovery.
std::vector<double> entries_of(lua_State *L, plat::VirtualClock &clock, int state, int steps) {
    std::vector<double> at;
    int s = STATE_DISCOVERY;
    for (int i = 0; i < steps; ++i) {
        if (s == state) at.push_back(clock.elapsed());
        s = fenwire_step(L, s);
    }
    return at;
}

std::vector<double> gaps(const std::vector<double> &at) {
    std::vector<double> out;
    for (size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
    return out;
}

const std::vector<double> kGrowingWaits = {1, 2, 4, 8, 16, 32, 60, 60};

TEST_F(States, AnAbsentControllerIsRetriedWithAGrowingWait) {
    lua("AC_PORT = 1");  // nothing listens: the connect fails at once
    auto joins = entries_of(L, clock, STATE_JOIN, 2 * 9);  // Join, Reset, Join, ...
    EXPECT_EQ(gaps(joins), kGrowingWaits);
    EXPECT_EQ(log_count("no join response, next cycle in 60s"), 2);
    EXPECT_EQ(log_count("mqtt connect failed: connection refused"), 9);
    // An accepted join starts the series again.
    deliver_at(clock.elapsed() + 0.5, "accept");
    APEnterJoin(L);
    double before = clock.elapsed();
    APEnterDiscovery(L);
    EXPECT_DOUBLE_EQ(clock.elapsed() - before, 0.0);  // the cycle took longer than 1 s
    before = clock.elapsed();
    APEnterDiscovery(L);
    EXPECT_DOUBLE_EQ(clock.elapsed() - before, 1.0);
}

// With the spread of a fleet: each grown wait lies within half to one and a
// half of its nominal length (at least 1 s, at most 60 s), and two APs
// (seeds) wait differently.
TEST_F(States, TheGrowingWaitsAreSpreadAtRandom) {
    lua("AC_PORT = 1");
    std::vector<std::vector<double>> series;
    for (uint32_t seed : {7u, 8u}) {
        retry_jitter::seed(seed);
        series.push_back(gaps(entries_of(L, clock, STATE_JOIN, 2 * 9)));
        ASSERT_EQ(series.back().size(), kGrowingWaits.size());
        for (size_t i = 0; i < kGrowingWaits.size(); ++i) {
            EXPECT_GE(series.back()[i], std::max(1.0, kGrowingWaits[i] / 2) - 1e-6) << i;
            EXPECT_LE(series.back()[i], std::min(60.0, kGrowingWaits[i] * 1.5) + 1e-6) << i;
        }
        states_reset_pacing();  // the next seed starts a new series
    }
    EXPECT_NE(series[0], series[1]);
}

// Cycles that come back at once without a response are paced like a failed
// connect: a script without APEnterDiscovery, and JOIN_TIMES 0 against a
// controller that is there.
TEST_F(States, CyclesWithoutAResponseNeverSpin) {
    lua("APEnterDiscovery = nil");
    std::vector<double> ends;  // the wait comes first in each Discovery
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(fenwire_step(L, STATE_DISCOVERY), STATE_DISCOVERY);
        ends.push_back(clock.elapsed());
    }
    EXPECT_EQ(gaps(ends), kGrowingWaits);
    EXPECT_EQ(clock.sleeps(), 8u);
}

TEST_F(States, JoinTimesZeroCyclesArePacedToo) {
    static MqttLib lib = mqtt_real_lib();
    lib.connect_bind = [](struct mosquitto *, const char *, int, int, const char *) { return 0; };
    lib.loop = idle_loop;
    mqtt_set_lib(&lib);
    lua("JOIN_TIMES = 0");
    auto joins = entries_of(L, clock, STATE_JOIN, 2 * 9);
    // Closed whatever its state (mqtt_clean leaves one still connecting
    // alone), before the library is back: its loop would find no connection.
    mqtt_session::close(false);
    mqtt_set_lib(nullptr);
    EXPECT_EQ(gaps(joins), kGrowingWaits);
    EXPECT_EQ(shell.commands().size(), 8u);  // one LED command per Reset
}

// Loops the script chooses without an accepted join: whatever state leads
// where, publishes and connects stay at least a second apart, and the waits
// grow to the cycle's 60 s.
TEST_F(States, LoopsTheScriptChoosesArePacedAndTheirWaitsGrow) {
    static std::vector<double> connects;
    static plat::VirtualClock *vclock = nullptr;
    vclock = &clock;
    connects.clear();
    static MqttLib lib = mqtt_real_lib();
    lib.connect_bind = [](struct mosquitto *, const char *, int, int, const char *) {
        connects.push_back(vclock->elapsed());
        return 0;
    };
    lib.loop = idle_loop;
    mqtt_set_lib(&lib);
    struct Case {
        const char *name;
        const char *script;
        int first;
    } cases[] = {
        {"image to image", "function APEnterImage() return 3 end", STATE_IMAGE},
        {"image to join", "function APEnterImage() return 2 end JOIN_TIMES = 1 JOIN_TIMEOUT = 0",
         STATE_IMAGE},
        {"discovery to image",
         "function APEnterDiscovery() return 3 end "
         "function APEnterImage() return 1 end",
         STATE_DISCOVERY},
        {"image to configure", "function APEnterDiscovery() return 3 end CONFIG_TIMES = 0",
         STATE_IMAGE},
        {"discovery to configure",
         "function APEnterDiscovery() return 4 end "
         "CONFIG_TIMES = 1 CONFIG_TIMEOUT = 0",
         STATE_DISCOVERY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lua(kBaseScript);
        lua(c.script);
        states_reset_pacing();
        capture.sent.clear();
        connects.clear();
        const double start = clock.elapsed();
        int s = c.first;
        for (int i = 0; i < 40; ++i) s = fenwire_step(L, s);
        ASSERT_GE(capture.sent.size(), 2u);
        for (size_t i = 1; i < capture.sent.size(); ++i)
            EXPECT_GE(capture.sent[i].at - capture.sent[i - 1].at, 1.0) << i;
        for (size_t i = 1; i < connects.size(); ++i)
            EXPECT_GE(connects[i] - connects[i - 1], 1.0) << i;
        // 40 steps took many minutes, not seconds: the waits grew.
        EXPECT_GE(clock.elapsed() - start, 300.0);
        EXPECT_LE(capture.sent.size(), 40u);
    }
    // Closed whatever its state (mqtt_clean leaves one still connecting
    // alone), before the library is back: its loop would find no connection.
    mqtt_session::close(false);
    mqtt_set_lib(nullptr);
}

TEST_F(States, LongSerialNumbersAreNeverCut) {
    std::string long_sn(63, 'S');
    std::snprintf(sn, sizeof sn, "%s", long_sn.c_str());
    compose_server_names();
    EXPECT_EQ(std::string(server_sub), "apsub/" + long_sn);
    EXPECT_EQ(std::string(server_pub), "config/" + long_sn);
    EXPECT_EQ(std::string(server_id), "tavrin_" + long_sn);
}

}  // namespace
}  // namespace fenwire_test
