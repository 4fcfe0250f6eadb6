/*
 * Tests the run state: run_enter starts it, and each run_pass does one pass of heartbeats, station
 * reports, scheduled calls, dispatch of queued messages, station events and link recovery, all
 * timed on the virtual clock. RunLoopTest gives the script uptime and message builders based on
 * vtime, so each payload names the virtual second it was made in. run_for repeats passes over a
 * span of virtual time, and set() changes settings and reads them again. The RunLoop member holds
 * the pass count and last uptime the tests inspect.
 */
#include "run_loop.h"
#include "clock.h"
#include "ostrel_fixture.h"

namespace ostrel_test {
namespace {

// Virtual seconds since the clock started, for the script's uptime.
int vtime(lua_State *ls) {
    // Integer division truncates, so 6.9 s reads as uptime 6.
    lua_pushinteger(ls, static_cast<lua_Integer>(plat::monotonic_us() / 1000000));
    return 1;
}

class RunLoopTest : public OstrelTest {
  protected:
    void SetUp() override {
        OstrelTest::SetUp();
        {
            ScriptLock lock(lua_mutex);
            lua_register(L, "vtime", vtime);
        }
        lua("function getApUptime() return vtime() end "
            "function AssembleOstrelHearbeat() return 'hb' .. vtime() end "
            "function StainfoReport() return 'info' .. vtime() end");
    }
    void set(const std::string &settings) {
        lua(settings);
        read_settings();
    }
    // Passes until `seconds` of virtual time have gone by.
    void run_for(double seconds) {
        // Each pass moves the clock itself (60 passes cover 6 s), so the loop stops at the first
        // pass that reaches end; the 1e-9 slack keeps floating-point sums from adding one more
        // pass. A pass that left the clock still would never end this loop.
        const double end = clock.elapsed() + seconds;
        while (clock.elapsed() < end - 1e-9) run_pass(rl);
    }
    RunLoop rl;
};

TEST_F(RunLoopTest, HeartbeatAtEntryThenEveryIntervalOfUptime) {
    set("server_interval = 3");
    run_enter(rl);
    // Entry sends at uptime 0, and then one heartbeat goes each time uptime moves on 3 s: within
    // 10 s that is 0, 3, 6 and 9.
    run_for(10);
    EXPECT_EQ(sent_on("t/logger"), (std::vector<std::string>{"hb0", "hb3", "hb6", "hb9"}));
}

// The run loop's release of the script's garbage (every 50 passes) holds
// the script lock like every other use: the fixture counts uses without it.
TEST_F(RunLoopTest, TheScriptsMemoryIsReleasedUnderTheScriptLock) {
    run_enter(rl);
    testing::internal::CaptureStdout();
    // At 0.1 s a pass, 6 s makes 60 passes, enough to reach the release at pass 50.
    run_for(6);  // 60 passes
    testing::internal::GetCapturedStdout();
    EXPECT_GE(rl.passes, 50u);
    EXPECT_EQ(luacall::unguarded_uses(L), 0u);
}

TEST_F(RunLoopTest, IntervalZeroSendsOnlyTheEntryHeartbeat) {
    testing::internal::CaptureStdout();
    run_enter(rl);
    run_for(10);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent_on("t/logger"), std::vector<std::string>{"hb0"});
    // rfind at position 0 checks that the output begins with the settings entry prints,
    // heartbeat_now=0 included.
    EXPECT_EQ(out.rfind("bind_flag=1\nserver_interval=0\nserver_eventinterval=0\n"
                        "heartbeat_now=0\nserver_logger=t/logger\n",
                        0),
              0u);
}

TEST_F(RunLoopTest, BindFlagZeroKeepsOnlyTheHeartbeatOfTheMessageDrain) {
    set("bind_flag = 0 server_interval = 3 server_eventinterval = 1 "
        "function APRunMessageType(m) return 0 end");
    // One station event is on the list; with bind_flag 0 the passes must empty the list without
    // publishing.
    NLhead->next = static_cast<NLnode *>(std::calloc(1, sizeof(NLnode)));
    run_enter(rl);
    run_for(5);
    EXPECT_TRUE(capture.sent.empty());
    EXPECT_TRUE(isNLlistnil(NLhead));  // stations wait for bind_flag 1
    // A queued message of type 0 still makes the pass send a heartbeat, stamped with the uptime
    // reached at 5 s.
    queue("m");
    testing::internal::CaptureStdout();
    run_pass(rl);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("msgtype = 0\nsend hbparams heatbeat msg\n"), std::string::npos) << out;
    EXPECT_EQ(sent_on("t/logger"), std::vector<std::string>{"hb5"});
}

TEST_F(RunLoopTest, StationInfoReportFollowsItsOwnIntervalOfUptime) {
    set("server_eventinterval = 2");
    run_enter(rl);
    run_for(5);
    // Reports go at uptime 2 and 4 within 5 s; unlike the heartbeat, none is sent at entry.
    EXPECT_EQ(sent_on("t/event"), (std::vector<std::string>{"info2", "info4"}));

    capture.sent.clear();
    // With ApMode 1, no more reports are sent.
    ApMode = 1;
    run_for(5);
    EXPECT_TRUE(sent_on("t/event").empty());
}

// One reading of the uptime serves a pass's heartbeat and report; a failed
// one keeps the previous uptime. Entry reads 0, pass 1 reads 10, then every
// read fails: the report goes out once, at 10, and not again.
TEST_F(RunLoopTest, OneUptimeReadPerPassAndAFailedOneKeepsThePrevious) {
    set("server_interval = 100 server_eventinterval = 5 n = 0 "
        "function getApUptime() n = n + 1 "
        "  if n == 1 then return 0 elseif n == 2 then return 10 end error('gone') end");
    run_enter(rl);
    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 10; ++pass) run_pass(rl);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rl.uptime, 10);
    EXPECT_EQ(sent_on("t/event").size(), 1u);
    int reads = 0;
    // Reads the script's counter n: one read by run_enter plus one for each of the 10 passes makes
    // 11.
    callback_luaVar_number(L, "n", &reads);
    EXPECT_EQ(reads, 1 + 10);
}

TEST_F(RunLoopTest, FailedHeartbeatAssemblePublishesNothing) {
    set("server_interval = 1 function AssembleOstrelHearbeat() return string.rep('h', 4096) end");
    // Stale text sits in send_buffer; the 4096-byte heartbeat counts as a failed assemble, and not
    // even the stale text is published.
    std::strcpy(send_buffer, "old message");
    run_enter(rl);
    run_for(3);
    EXPECT_TRUE(capture.sent.empty());
}

TEST_F(RunLoopTest, ScheduleCallComesOnEveryNinthPassWithTheQueueSet) {
    set("schedule_queue = 1 pass = 0 passes = {} "
        "function SCHEDULE_ON_MESSAGE() passes[#passes + 1] = tostring(pass) return 'm', 'q' end");
    run_enter(rl);
    for (int pass = 1; pass <= 30; ++pass) {
        lua("pass = " + std::to_string(pass));
        // Pausing the count on passes 10 to 12 shifts the calls: passes 1 to 9 give the call at 9,
        // passes 13 to 21 give 21, and 22 to 30 give 30.
        if (pass == 10) lua("schedule_queue = 0");  // passes 10-12 leave the counter alone
        if (pass == 13) lua("schedule_queue = 1");
        run_pass(rl);
    }
    EXPECT_EQ(lua_strings("passes"), (std::vector<std::string>{"9", "21", "30"}));
    // The second value SCHEDULE_ON_MESSAGE returns, 'q', is the topic of each of the three
    // publishes.
    EXPECT_EQ(sent_on("q").size(), 3u);
}

TEST_F(RunLoopTest, ScheduleOnPassesNineEighteenTwentySeven) {
    set("schedule_queue = 1 pass = 0 passes = {} "
        "function SCHEDULE_ON_MESSAGE() passes[#passes + 1] = tostring(pass) return 'm', 'q' end");
    run_enter(rl);
    for (int pass = 1; pass <= 27; ++pass) {
        lua("pass = " + std::to_string(pass));
        run_pass(rl);
    }
    EXPECT_EQ(lua_strings("passes"), (std::vector<std::string>{"9", "18", "27"}));
}

TEST_F(RunLoopTest, MessagesAreDispatchedByTypeAndDeleted) {
    // The type is the message's first character; per the expectations, 1 calls APPareseRunTypeOne
    // and then APParseRunResponseMessage, 3 the get callback, 4 the type-one and then the download
    // callback, 5 upload, 6 command, 7 a disconnect, and 2 and 0 call nothing. Only the callbacks
    // that return a topic publish.
    lua(R"(
      function APRunMessageType(m) return tonumber(m:sub(1, 1)) end
      local function reply(name) return function(m) calls[#calls + 1] = name .. ':' .. m
        return name, 't/reply' end end
      APPareseRunTypeOne = reply('one')
      setGet_callback = reply('get')
      setUpload_callback = reply('up')
      setCommand_callback = reply('cmd')
      function APParseRunResponseMessage(m) calls[#calls + 1] = 'resp:' .. m end
      function setDownload_callback(m) calls[#calls + 1] = 'dl:' .. m return 'dl', 't/reply', 0 end)");
    for (const char *m : {"1a", "2b", "3c", "4d", "5e", "6f", "7g", "0h"}) queue(m);
    testing::internal::CaptureStdout();
    run_pass(rl);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lua_strings("calls"),
              (std::vector<std::string>{"one:1a", "resp:1a", "get:3c", "one:4d", "dl:4d", "up:5e",
                                        "cmd:6f"}));
    EXPECT_EQ(sent_on("t/reply"),
              (std::vector<std::string>{"one", "get", "one", "dl", "up", "cmd"}));
    EXPECT_EQ(capture.disconnects, 1);
    EXPECT_NE(out.find("msgtype = 7\n"), std::string::npos);
    EXPECT_EQ(mosqlistlen(mosqhead), 0);
}

TEST_F(RunLoopTest, QueuedTextEndsAtItsFirstZeroByte) {
    lua("function APRunMessageType(m) seen = m return 0 end");
    // All 5 bytes are copied into the node, yet the script sees only "ab".
    MosqLinstinsert(mosqhead, mosq_node_copy("ab\0cd", 5));
    run_pass(rl);
    lua("assert(seen == 'ab', seen)");
}

TEST_F(RunLoopTest, StationEventsAreReportedOneEveryHundredMilliseconds) {
    lua("function handleNetlinkInfo(t, mac) return 'sta ' .. mac end");
    NLnode *tail = NLhead;
    for (const char *mac : {"m1", "m2", "m3"}) {
        tail->next = static_cast<NLnode *>(std::calloc(1, sizeof(NLnode)));
        tail = tail->next;
        std::strcpy(tail->mac, mac);
    }
    run_pass(rl);
    ASSERT_EQ(sent_on("t/event"), (std::vector<std::string>{"sta m1", "sta m2", "sta m3"}));
    // The second event is published 0.1 virtual seconds after the first.
    EXPECT_NEAR(capture.sent[1].at - capture.sent[0].at, 0.1, 1e-9);
    // After the events are sent, isNLlistnil still reports a non-empty list.
    EXPECT_FALSE(isNLlistnil(NLhead));
}

// A runaway type call drops its message, a runaway event call its event; the
// pass goes on with the next of each.
TEST_F(RunLoopTest, ARunawayCallDropsOnlyItsMessageOrEvent) {
    // Caps each script call at 1000 instructions, the count the stop messages print.
    luacall::set_limits(L, {1000, 0});
    lua(R"(
      function APRunMessageType(m) if m == 'spin' then while true do end end return 3 end
      function setGet_callback(m) return 'got ' .. m, 't/reply' end
      function handleNetlinkInfo(t, mac)
        if mac == 'm1' then while true do end end
        return 'sta ' .. mac
      end)");
    queue("spin");
    queue("next");
    NLnode *tail = NLhead;
    for (const char *mac : {"m1", "m2"}) {
        tail->next = static_cast<NLnode *>(std::calloc(1, sizeof(NLnode)));
        tail = tail->next;
        std::strcpy(tail->mac, mac);
    }
    testing::internal::CaptureStdout();
    run_pass(rl);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent_on("t/event"), std::vector<std::string>{"sta m2"});
    EXPECT_EQ(sent_on("t/reply"), std::vector<std::string>{"got next"});
    EXPECT_NE(out.find("error script call handleNetlinkInfo stopped after 1000 instructions\n"),
              std::string::npos)
        << out;
    // The stopped type call is followed by "msgtype = 0", so its message is handled as type 0,
    // while "next" gets type 3 and its reply; both leave the queue.
    EXPECT_NE(out.find("error script call APRunMessageType stopped after 1000 instructions\n"
                       "msgtype = 0\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(mosqlistlen(mosqhead), 0);
}

// The library does not come back by itself after a disconnect it was asked
// for: the agent redials 5 s after the drop, and again 5 s after each try
// that fails.
TEST_F(RunLoopTest, ADisconnectRequestIsRedialedAfterFiveSeconds) {
    mqtt_connect = 1;
    run_handle_message(MSG_DISCONNECT, "bye");
    // The capture transport's disconnect only counts calls, so the test clears the flag itself.
    mqtt_connect = 0;  // what the disconnect callback does
    // Every redial fails until redial_rc is set back to 0.
    capture.redial_rc = 1;
    double dropped = clock.elapsed();
    run_for(11);
    ASSERT_EQ(capture.redials.size(), 2u);
    // Redials land about 5 s apart, with a tolerance of one second for pass timing.
    EXPECT_NEAR(capture.redials[0] - dropped, 5.0, 1.0);
    EXPECT_NEAR(capture.redials[1] - capture.redials[0], 5.0, 1.0);
    capture.redial_rc = 0;
    // The redial within the next 6 s succeeds, and no further redial follows in the 10 s after it.
    run_for(6);
    ASSERT_EQ(capture.redials.size(), 3u);
    run_for(10);
    EXPECT_EQ(capture.redials.size(), 3u) << "redialed once it worked";
}

TEST_F(RunLoopTest, RecoveryCommandRunsAtMostOnceASecondWhileTheLinkIsDown) {
    mqtt_connect = 0;
    run_for(3);
    // Over 3 s with the link down the command runs three times, at most once each virtual second;
    // once the link is back it does not run again.
    EXPECT_EQ(count_commands("disconnect.sh 5 &"), 3);
    mqtt_connect = 1;
    run_for(2);
    EXPECT_EQ(count_commands("disconnect.sh 5 &"), 3);
}

}  // namespace
}  // namespace ostrel_test
