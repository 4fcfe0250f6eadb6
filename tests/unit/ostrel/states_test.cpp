/*
 * Tests the agent's state machine: the join and configure states, one step of any state through
 * ostrel_step, one turn of the loop through ostrel_loop_once, and the settings server_init copies
 * out of the script. StatesTest runs on FakeMqttTest, so the fake library records connects, client
 * ids and keep-alives, publishes land in capture, and waits pass on the virtual clock, letting a
 * test change AP_STATE at an exact virtual time with clock.at. times_on lists the virtual second
 * of each publish on one topic.
 */
#include "fake_mqtt_lib.h"
#include "link.h"
#include "retry_jitter.h"
#include "mqtt_session.h"
#include "ostrel_fixture.h"
#include "states.h"

namespace ostrel_test {
namespace {

class StatesTest : public FakeMqttTest {
  protected:
    std::vector<double> times_on(const std::string &topic) {
        std::vector<double> out;
        for (auto &p : capture.sent)
            if (p.topic == topic) out.push_back(p.at);
        return out;
    }
};

TEST_F(StatesTest, JoinWithoutAnswerSendsSixRequestsThreeSecondsApartThenResets) {
    EXPECT_EQ(APEnterJoin(), STATE_RESET);
    // Six requests from 0 to 15 s, 3 s apart; a further 3 s wait to 18 s ends in STATE_RESET.
    EXPECT_EQ(times_on("t/config"), (std::vector<double>{0, 3, 6, 9, 12, 15}));
    EXPECT_EQ(sent_on("t/config")[0], "join");
    EXPECT_DOUBLE_EQ(clock.elapsed(), 18);

    // Reset runs the LED command once and moves on to connect.
    EXPECT_EQ(ostrel_step(STATE_RESET), STATE_CONNECT);
    EXPECT_EQ(shell.commands(), std::vector<std::string>{"/sbin/iface_led.sh 6 &"});
}

TEST_F(StatesTest, JoinEndsAtTheFirstCheckAfterTheAnswer) {
    // The answer at 7 s arrives before the 9 s request, so only three are sent, and IsNeedImage
    // returning 1 picks STATE_IMAGE.
    clock.at(7, [] { AP_STATE = AP_JOINED; });
    lua("function IsNeedImage() return 1 end");
    EXPECT_EQ(APEnterJoin(), STATE_IMAGE);
    EXPECT_EQ(times_on("t/config"), (std::vector<double>{0, 3, 6}));
}

TEST_F(StatesTest, AlreadyJoinedSendsNothingAndChoosesImageOrConfigure) {
    struct {
        const char *is_need_image;
        int ap_state;
        int next;
    } cases[] = {{"return 1", AP_JOINED, STATE_IMAGE},
                 {"return 0", AP_JOINED, STATE_CONFIGURE},
                 {"error('no')", AP_JOINED, STATE_CONFIGURE},  // a failed call counts as 0
                 {"return 1.7", AP_CONFIGURED, STATE_IMAGE}};  // configured before a reset
    for (auto &c : cases) {
        AP_STATE = c.ap_state;
        lua(std::string("function IsNeedImage() ") + c.is_need_image + " end");
        EXPECT_EQ(APEnterJoin(), c.next) << c.is_need_image;
    }
    // An already joined agent publishes nothing and waits no virtual time.
    EXPECT_TRUE(capture.sent.empty());
    EXPECT_DOUBLE_EQ(clock.elapsed(), 0);
}

TEST_F(StatesTest, FailedJoinAssemblePublishesNothing) {
    // A 2048-character join message fails the assemble: nothing is published, yet the full 18 s of
    // tries still pass.
    lua("function AssembleAPJoinMsg() return string.rep('j', 2048) end");
    EXPECT_EQ(APEnterJoin(), STATE_RESET);
    EXPECT_TRUE(capture.sent.empty());
    EXPECT_DOUBLE_EQ(clock.elapsed(), 18);
}

TEST_F(StatesTest, ConfigureChecksSixtyTwoTimesOneSecondApart) {
    struct {
        double answer_at;  // < 0: never
        int next;
        double elapsed;
    } cases[] = {{-1, STATE_RESET, 61}, {61, STATE_RUN, 61}, {61.5, STATE_RESET, 61},
                 {0.5, STATE_RUN, 1}};
    for (auto &c : cases) {
        const double start = clock.elapsed();
        AP_STATE = AP_JOINED;
        capture.sent.clear();
        if (c.answer_at >= 0) clock.at(start + c.answer_at, [] { AP_STATE = AP_CONFIGURED; });
        EXPECT_EQ(APEnterConfigure(), c.next) << c.answer_at;
        EXPECT_DOUBLE_EQ(clock.elapsed() - start, c.elapsed) << c.answer_at;
        EXPECT_EQ(sent_on("t/config"), std::vector<std::string>{"configure"});
    }
}

TEST_F(StatesTest, JoinStateWithBindFlagZeroGoesToRunWithoutMessages) {
    lua("bind_flag = 0");
    EXPECT_EQ(ostrel_step(STATE_JOIN), STATE_RUN);
    EXPECT_TRUE(capture.sent.empty());
    // With bind_flag 0 the client is still made and connected under its id, but no message is
    // sent.
    EXPECT_EQ(FakeMqtt::ids, std::vector<std::string>{"tavrin_AB12"});
}

TEST_F(StatesTest, JoinStateInApModeOneSkipsTheJoin) {
    ApMode = 1;
    EXPECT_EQ(ostrel_step(STATE_JOIN), STATE_RUN);
    EXPECT_TRUE(capture.sent.empty());
}

TEST_F(StatesTest, JoinStateResetsAfterThreeFailedConnects) {
    // The 4 s server_delay plus 2 s across the three tries gives 6 s; forget_connect_failures
    // clears the failure series, so no extra wait is added.
    lua("server_delay = 4");
    FakeMqtt::connect_rc = MOSQ_ERR_ERRNO;
    forget_connect_failures();
    EXPECT_EQ(ostrel_step(STATE_JOIN), STATE_RESET);
    EXPECT_EQ(FakeMqtt::connects, 3);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 4 + 2);
    EXPECT_TRUE(capture.sent.empty());
}

// Join states whose connects all fail wait longer and longer before their
// first try (1, 2, 4, ... 30 s, nominal here), and one line says why for
// all of them; an accepted connect starts the series (and the lines) again.
TEST_F(StatesTest, JoinStatesThatFailInARowWaitLongerAndSayWhyOnce) {
    retry_jitter::set_source([] { return 0.5; });
    FakeMqtt::connect_rc = MOSQ_ERR_ERRNO;
    forget_connect_failures();
    testing::internal::CaptureStdout();
    std::vector<double> waits;
    for (int cycle = 0; cycle < 8; ++cycle) {
        const double start = clock.elapsed();
        EXPECT_EQ(ostrel_step(STATE_JOIN), STATE_RESET);
        waits.push_back(clock.elapsed() - start - 2);  // beside the 2 s between its tries
    }
    // The first failing state waits nothing extra, then the waits double from 1 s and stop at 30.
    EXPECT_EQ(waits, (std::vector<double>{0, 1, 2, 4, 8, 16, 30, 30}));
    FakeMqtt::connect_rc = MOSQ_ERR_SUCCESS;
    // An accepted connect ends the series, so the next failing join state takes only its 2 s of
    // tries.
    init_connected();
    mqtt_clean();
    FakeMqtt::connect_rc = MOSQ_ERR_ERRNO;
    const double start = clock.elapsed();
    ostrel_step(STATE_JOIN);
    EXPECT_DOUBLE_EQ(clock.elapsed() - start, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = out.find("connect failed: "); at != std::string::npos;
         at = out.find("connect failed: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << out;  // one for the row before the accepted connect, one after
    retry_jitter::set_source(nullptr);
}

// The library refuses a keep-alive below 5 on every attempt, silently.
// The values the library refuses are raised to its minimum; 0 (none),
// which makes the library's thread poll without a pause, becomes the
// longest keep-alive there is. Each change is said in a line.
TEST_F(StatesTest, AKeepAliveTheLibraryRefusesOrSpinsOnIsReplaced) {
    AP_STATE = AP_JOINED;  // joined already: the join state goes on at once
    struct {
        int given, used;
        const char *line;
    } cases[] = {{2, 5, "server_keeplive 2 is below 5, 5 is used\n"},
                 {1, 5, "server_keeplive 1 is below 5, 5 is used\n"},
                 {4, 5, "server_keeplive 4 is below 5, 5 is used\n"},
                 {-1, 5, "server_keeplive -1 is below 5, 5 is used\n"},
                 {0, 65535, "server_keeplive 0 is given as 65535, the longest there is\n"},
                 {5, 5, nullptr},
                 {30, 30, nullptr}};
    for (auto c : cases) {
        lua("server_keeplive = " + std::to_string(c.given));
        testing::internal::CaptureStdout();
        EXPECT_EQ(ostrel_step(STATE_JOIN), STATE_CONFIGURE) << c.given;
        std::string out = testing::internal::GetCapturedStdout();
        // FakeMqtt::keepalive holds the value handed to the library; 5 and 30 pass through
        // unchanged and print nothing.
        EXPECT_EQ(FakeMqtt::keepalive, c.used) << c.given;
        if (c.line)
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("server_keeplive"), std::string::npos) << out;
    }
}

TEST_F(StatesTest, ClientThatCannotBeMadeFailsTheJoinState) {
    FakeMqtt::fail_create = true;
    EXPECT_EQ(ostrel_step(STATE_JOIN), STATE_RESET);
    // The failure comes before any connect, and no session is left in use.
    EXPECT_EQ(FakeMqtt::connects, 0);
    EXPECT_FALSE(mqtt_session::in_use());
}

TEST_F(StatesTest, LongSerialNumberIsCutToItsBound) {
    lua("SN = string.rep('s', 300)");
    EXPECT_EQ(mqtt_init(), 1);
    ASSERT_EQ(FakeMqtt::ids.size(), 1u);
    // The 300-character SN is cut to SN_MAX characters after the prefix.
    EXPECT_EQ(FakeMqtt::ids[0], "tavrin_" + std::string(SN_MAX, 's'));
}

TEST_F(StatesTest, StateOutsideTheTableGoesToResetThenConnect) {
    lua("function APConnetOstrel() return 7 end");
    State = STATE_CONNECT;
    // APConnetOstrel's 7 becomes the next state even though no state is numbered 7.
    ostrel_loop_once();
    EXPECT_EQ(State, 7);
    ostrel_loop_once();
    // The next turn handles 7 as reset: the LED command runs and the state returns to connect,
    // with 2 virtual seconds passed in all.
    EXPECT_EQ(State, STATE_CONNECT);
    EXPECT_EQ(shell.commands(), std::vector<std::string>{"/sbin/iface_led.sh 6 &"});
    EXPECT_DOUBLE_EQ(clock.elapsed(), 2);
}

TEST_F(StatesTest, FailedScriptChoiceStaysInItsState) {
    // Without the script function, the step stays in its state.
    EXPECT_EQ(ostrel_step(STATE_CONNECT), STATE_CONNECT);  // no APConnetOstrel
    EXPECT_EQ(ostrel_step(STATE_IMAGE), STATE_IMAGE);      // no APEnterImage
    lua("function APEnterImage() return 4 end");
    // APEnterImage's 4 comes back as STATE_CONFIGURE.
    EXPECT_EQ(ostrel_step(STATE_IMAGE), STATE_CONFIGURE);
}

TEST_F(StatesTest, ARunawayConnectChoiceIsStoppedAndStaysInItsState) {
    luacall::set_limits(L, {1000, 0});
    lua("function APConnetOstrel() while true do end end");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ostrel_step(STATE_CONNECT), STATE_CONNECT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error script call APConnetOstrel stopped after 1000 instructions\n");
    lua("function APConnetOstrel() return 2 end");
    // After the stop the state still takes calls: the next choice, 2, is used.
    EXPECT_EQ(ostrel_step(STATE_CONNECT), 2);
}

TEST_F(StatesTest, ResetTearsDownOnlyAConnectedSession) {
    init_connected();
    // With the link flag at 0, reset leaves the session in use.
    mqtt_connect = 0;
    ostrel_step(STATE_RESET);
    EXPECT_TRUE(mqtt_session::in_use());  // released by the next open
    mqtt_connect = 1;
    // With the flag at 1, reset closes the session and clears the flag.
    ostrel_step(STATE_RESET);
    EXPECT_FALSE(mqtt_session::in_use());
    EXPECT_EQ(mqtt_connect.load(), 0);
}

TEST_F(StatesTest, ServerInitReadsTheTwelveSettingsInOrder) {
    // Moves the twelve settings into a table behind an __index on _G, so each global read of them
    // is logged in order; port 8883 and server_tls 0 replace the base values.
    lua(R"(
      local values = {}
      for _, k in ipairs({'server_keeplive', 'server_port', 'server_delay',
                          'server_eventinterval', 'server_interval', 'bind_flag',
                          'server_config', 'server_sub', 'server_event', 'server_logger',
                          'server_ip', 'server_tls'}) do
        values[k] = _G[k]
        _G[k] = nil
      end
      values.server_port = 8883
      values.server_tls = 0
      read = {}
      setmetatable(_G, {__index = function(_, k)
        read[#read + 1] = k
        return values[k]
      end}))");
    server_init(L);
    EXPECT_EQ(lua_strings("read"),
              (std::vector<std::string>{"server_keeplive", "server_port", "server_delay",
                                        "server_eventinterval", "server_interval", "bind_flag",
                                        "server_config", "server_sub", "server_event",
                                        "server_logger", "server_ip", "server_tls"}));
    EXPECT_EQ(server_port, 8883);
    // 0 is a true value in Lua, and server_tls comes out as 1.
    EXPECT_EQ(server_tls, 1);
    EXPECT_EQ(server_logger, "t/logger");
}

TEST_F(StatesTest, StringSettingsOutliveTheScriptValues) {
    lua("server_sub = 'a' .. string.rep('b', 100)");
    server_init(L);
    // The script drops and collects the string, and server_ip becomes a table.
    lua("server_sub = nil server_ip = {} collectgarbage('collect')");
    // server_sub kept its own copy of the 101 characters.
    EXPECT_EQ(server_sub, "a" + std::string(100, 'b'));
    server_init(L);  // a table reads as the empty text
    EXPECT_EQ(server_ip, "");
}

}  // namespace
}  // namespace ostrel_test
