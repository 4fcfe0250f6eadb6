/*
 * Tests the bridge between the agent and its Lua script. Each callback_* or Set_* call either
 * calls a named script function or reads or writes a global in the fixture's Lua state L, then
 * copies numbers, strings or booleans out, publishes messages seen in capture, or queues shell
 * commands in shell. BridgeTest replaces ostrel_exit with a recorder and points the firmware image
 * at a fresh temporary folder; TearDown undoes both. The cases cover printed errors, stack
 * balance, the run limits from luacall::set_limits, value conversions and size limits on what is
 * published.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "files.h"
#include "firmware_stage.h"
#include "mqtt_session.h"
#include "ostrel_fixture.h"
#include "unsigned_cases.h"

namespace ostrel_test {
namespace {

class BridgeTest : public OstrelTest {
  protected:
    void SetUp() override {
        OstrelTest::SetUp();
        // The status is reset to -1, so a later check sees an exit only if one was actually
        // called.
        exit_status = -1;
        // A lambda with no captures converts to the plain function pointer ostrel_exit holds,
        // which is why exit_status is a static member.
        ostrel_exit = [](int status) { exit_status = status; };
        char tmpl[] = "/tmp/ostrel-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image_ = dir_ + "/firmware.img";
        // The module is pointed at the new path before the file is written there.
        firmware_set_image_path(image_);
        std::ofstream(image_) << "checked image";
    }
    void TearDown() override {
        // Puts the image path back to /tmp/firmware.img for later tests.
        firmware_set_image_path("/tmp/firmware.img");
        std::filesystem::remove_all(dir_);
        ostrel_exit = saved_exit;
        OstrelTest::TearDown();
    }
    // The flash command's image, moved out of the image's folder, or empty.
    std::string flashed_image(const std::string &command) const {
        // Matches only if the image was moved into a hidden .firmware. folder with six letters or
        // digits inside dir_ and keeps the name firmware.img. Group 1 captures that path.
        std::smatch m;
        const std::regex flash(
            "sleep 1; killall -9 dropbear uhttpd; sleep 1; /sbin/sysupgrade -F (" + dir_ +
            "/\\.firmware\\.[A-Za-z0-9]{6}/firmware\\.img) >/dev/null 2>&1");
        return std::regex_match(command, m, flash) ? m[1].str() : std::string();
    }
    static inline int exit_status = -1;
    // This initialiser runs at construction, before SetUp replaces ostrel_exit, so it holds the
    // previous handler for TearDown to restore.
    void (*saved_exit)(int) = ostrel_exit;
    std::string dir_, image_;
};

struct FlagCase {
    const char *flag;  // Lua expression
    bool upgrades;
    const char *name;
};

// Makes gtest show the parameter as its Lua text in failure output.
void PrintTo(const FlagCase &c, std::ostream *os) {
    *os << c.flag;
}

class DownloadFlag : public BridgeTest, public ::testing::WithParamInterface<FlagCase> {};

// The script's third result is the flag. 1 and 1.5 upgrade, while 0, 2, 'x' and nil do not, so the
// flag after truncation to an integer must be 1. The reply is published in every case.
TEST_P(DownloadFlag, UpgradesOnlyWhenTheFlagTruncatesToOne) {
    lua(std::string("function setDownload_callback(m) return 'r:' .. m, 't/reply', ") +
        GetParam().flag + " end");
    EXPECT_EQ(callback_luafuncStr_sendownload(L, "setDownload_callback", "dl", 2), 1);
    ASSERT_EQ(capture.sent.size(), 1u);
    EXPECT_EQ(capture.sent[0].topic, "t/reply");
    EXPECT_EQ(capture.sent[0].payload, "r:dl");
    if (GetParam().upgrades) {
        ASSERT_EQ(shell.commands().size(), 1u);
        const std::string flashed = flashed_image(shell.commands()[0]);
        ASSERT_FALSE(flashed.empty()) << shell.commands()[0];
        // The image was moved, not copied: the flashed path holds the checked bytes and the
        // original path is gone.
        EXPECT_EQ(sandbox::slurp(flashed), "checked image");
        EXPECT_FALSE(std::filesystem::exists(image_));
        EXPECT_EQ(exit_status, 1);
    } else {
        EXPECT_TRUE(shell.commands().empty());
        EXPECT_EQ(exit_status, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, DownloadFlag,
                         ::testing::Values(FlagCase{"1", true, "One"},
                                           FlagCase{"1.5", true, "OneAndAHalf"},
                                           FlagCase{"0", false, "Zero"},
                                           FlagCase{"2", false, "Two"},
                                           FlagCase{"'x'", false, "Text"},
                                           FlagCase{"nil", false, "Nil"}),
                         [](const auto &c) { return std::string(c.param.name); });

TEST_F(BridgeTest, UpgradeCommandIsTheFlashOfTheGivenImage) {
    EXPECT_EQ(flash_command(kUpgradeOptions, "/tmp/.firmware.Ab12Cd/firmware.img"),
              "sleep 1; killall -9 dropbear uhttpd; sleep 1; /sbin/sysupgrade -F "
              "/tmp/.firmware.Ab12Cd/firmware.img >/dev/null 2>&1");
}

// An image the agent cannot vouch for is not flashed, and the reply, which
// announces the upgrade, is not sent; one line says why.
TEST_F(BridgeTest, AnImageOfAnotherUserOrChangedAfterTheCheckIsNotFlashed) {
    const struct {
        const char *name;
        std::function<void()> before;  // before the script's call
        std::string during;            // Lua, in the script's call
        std::string line;
    } cases[] = {
        {"another user's", [&] { ASSERT_EQ(chown(image_.c_str(), 65534, 65534), 0); }, "",
         "firmware upgrade refused: owned by uid 65534\n"},
        {"writable by others", [&] { chmod(image_.c_str(), 0666); }, "",
         "firmware upgrade refused: writable by others\n"},
        {"swapped during the check", [] {},
         "os.remove(image) local f = io.open(image, 'w') f:write('checked image') f:close()",
         "firmware upgrade refused: not the image that was checked\n"},
        {"gone", [&] { std::remove(image_.c_str()); }, "",
         "firmware upgrade refused: no image was there when it was checked\n"},
    };
    // Giving the image to uid 65534 with chown needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the image away";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lua("image = '" + image_ + "' function setDownload_callback(m) " + c.during +
            " return 'upgrading', 't/reply', 1 end");
        // The image is recreated for every case, so ownership, mode or removal from the previous
        // case does not carry over.
        std::remove(image_.c_str());
        std::ofstream(image_) << "checked image";
        c.before();
        capture.sent.clear();
        shell.clear();
        testing::internal::CaptureStdout();
        // The call still returns 1 even though nothing is flashed, nothing is published and exit
        // is never called.
        EXPECT_EQ(callback_luafuncStr_sendownload(L, "setDownload_callback", "dl", 2), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_TRUE(capture.sent.empty());
        EXPECT_TRUE(shell.commands().empty());
        EXPECT_EQ(exit_status, -1);
    }
}

TEST_F(BridgeTest, ScheduleListSkipsEmptyTopicsAndKeepsOrder) {
    // The message 'm\0x' is published at its full 3 bytes to each topic. In ';a;;b;c;' the empty
    // pieces are skipped, leaving a, b and c.
    lua("function SCHEDULE_ON_MESSAGE() return 'm\\0x', ';a;;b;c;' end");
    EXPECT_EQ(callback_luafuncStr_sendsched(L, "SCHEDULE_ON_MESSAGE"), 1);
    ASSERT_EQ(capture.sent.size(), 3u);
    const char *topics[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(capture.sent[i].topic, topics[i]);
        EXPECT_EQ(capture.sent[i].payload, std::string("m\0x", 3));  // the full length
    }
    // The list is text: a zero byte ends it.
    capture.sent.clear();
    lua("function SCHEDULE_ON_MESSAGE() return 'm', 'a\\0b;c' end");
    EXPECT_EQ(callback_luafuncStr_sendsched(L, "SCHEDULE_ON_MESSAGE"), 1);
    ASSERT_EQ(capture.sent.size(), 1u);
    EXPECT_EQ(capture.sent[0].topic, "a");
}

TEST_F(BridgeTest, RaisingFunctionPrintsItsErrorAndLeavesTheStack) {
    // A level of 0 leaves out position information, so the printed line is exactly "error bad
    // msg".
    lua("function APPareseRunTypeOne(m) error('bad ' .. m, 0) end");
    // 42 sits below the call, so an unchanged top with 42 still on it shows the call removed
    // everything it pushed.
    lua_pushinteger(L, 42);
    const int top = lua_gettop(L);
    testing::internal::CaptureStdout();
    EXPECT_EQ(callback_luafuncStr_sendmsg(L, "APPareseRunTypeOne", "msg", 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error bad msg\n");
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(lua_tointeger(L, -1), 42);
    lua_pop(L, 1);
    EXPECT_TRUE(capture.sent.empty());
}

// A call that loops or allocates without end fails like any other call:
// outputs kept, nothing published; the same operation works again at once.
TEST_F(BridgeTest, ARunawayCallFailsLikeAnyOtherAndTheNextCallWorks) {
    // The limits are 100000 instructions and 256 * 1024 bytes of memory.
    luacall::set_limits(L, {100000, 256 * 1024});
    lua(R"(
        function loops(...) while true do end end
        function hoards(...) local t = {} while true do t[#t + 1] = {} end end
        function fine(...) return 'ok', 't/reply' end
    )");
    const struct {
        const char *name;
        const char *printed;
    } runaways[] = {
        {"loops", "error script call loops stopped after 100000 instructions\n"},
        {"hoards", "error not enough memory\n"},
    };
    // These sentinels and the zeroed buffer must come through every failed call untouched.
    int number = 5, length = 7;
    const struct {
        const char *kind;
        std::function<int(const char *)> call;
    } members[] = {
        {"number result", [&](const char *n) { return callback_luafunction_number(L, n, 1, &number); }},
        {"string result",
         [&](const char *n) {
             return callback_luafunction_string(L, n, 1, send_buffer, SEND_BUFFER_SIZE, &length);
         }},
        {"argument, published result",
         [&](const char *n) { return callback_luafuncStr_sendmsg(L, n, "m", 1); }},
    };
    // Each runaway is run against each of the three entry points, and each time "fine" must
    // succeed straight after.
    for (const auto &r : runaways) {
        for (const auto &m : members) {
            number = 5;
            length = 7;
            std::memset(send_buffer, 0, SEND_BUFFER_SIZE);
            capture.sent.clear();
            testing::internal::CaptureStdout();
            EXPECT_EQ(m.call(r.name), 0) << r.name << ", " << m.kind;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << m.kind;
            EXPECT_EQ(number, 5);
            EXPECT_EQ(length, 7);
            EXPECT_EQ(send_buffer[0], '\0');
            EXPECT_TRUE(capture.sent.empty());
            EXPECT_EQ(m.call("fine"), 1) << r.name << ", " << m.kind;
        }
    }
    // After twelve failures and twelve successes, nothing is left on the stack.
    EXPECT_EQ(lua_gettop(L), 0);
}

// ostrel's network thread calls the script too: each call, under lua_mutex,
// is counted on its own.
TEST_F(BridgeTest, CallsFromTwoThreadsAreCountedApart) {
    luacall::set_limits(L, {1000, 0});
    // spin stays under the 1000-instruction limit on each call, and loops always exceeds it. If a
    // call were charged for instructions run by the other thread, spins would fail.
    lua("function spin(m) for i = 1, 900 do end end function loops(m) while true do end end");
    std::atomic<int> spun{0};
    int stopped = 0;
    testing::internal::CaptureStdout();
    std::thread network([&spun, this] {
        for (int i = 0; i < 200; ++i)
            spun += callback_luafunction_insert_string(L, "spin", "m", 1);
    });
    for (int i = 0; i < 200; ++i)
        stopped += callback_luafunction_insert_string(L, "loops", "m", 1) == 0;
    network.join();
    // The stopped-call lines are only being kept off the test output; they are not checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(spun.load(), 200);
    EXPECT_EQ(stopped, 200);
}

TEST_F(BridgeTest, StrictScriptMakesAMissingFunctionAFailedCall) {
    // Reading any undefined global now raises, so looking up a missing function and reading a
    // missing variable both fail with the metatable's message.
    lua("setmetatable(_G, {__index = function(_, k) error('undeclared ' .. k, 0) end})");
    int out = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(callback_luafunction_number(L, "Nope", 1, &out), 0);
    EXPECT_EQ(callback_luaVar_number(L, "nope", &out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error undeclared Nope\nerror undeclared nope\n");
    // Both failures return 0 and leave the sentinel 7 in place.
    EXPECT_EQ(out, 7);
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(BridgeTest, BooleanIsFalseOnlyForNilAndFalse) {
    struct {
        const char *value;
        unsigned char expected;
    } cases[] = {{"0", 1}, {"''", 1}, {"true", 1}, {"false", 0}, {"nil", 0}};
    for (auto &c : cases) {
        lua(std::string("flag = ") + c.value);
        unsigned char out = 9;
        EXPECT_EQ(callback_luaVar_boolean(L, "flag", &out), 1);
        EXPECT_EQ(out, c.expected) << c.value;
    }
}

TEST_F(BridgeTest, NumbersTruncateTowardZeroAndNonNumbersReadZero) {
    struct {
        const char *value;
        int expected;
    } cases[] = {{"1.9", 1},        {"-1.9", -1}, {"'12'", 12},     {"'x'", 0},
                 {"{}", 0},         {"0/0", 0},   {"1e12", INT_MAX}, {"-1e12", INT_MIN}};
    for (auto &c : cases) {
        lua(std::string("function f() return ") + c.value + " end");
        int out = 5;
        EXPECT_EQ(callback_luafunction_number(L, "f", 1, &out), 1);
        EXPECT_EQ(out, c.expected) << c.value;
    }
}

TEST_F(BridgeTest, StringResultIsCopiedAsStrncpyDoes) {
    // The result is 5 bytes with a zero at index 2. len reports 5, bytes 2..4 are zeros and byte 5
    // keeps its 'z'.
    lua("function f() return 'ab\\0cd' end");
    std::memset(send_buffer, 'z', 8);
    int len = 0;
    EXPECT_EQ(callback_luafunction_string(L, "f", 1, send_buffer, SEND_BUFFER_SIZE, &len), 1);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(std::string(send_buffer, 6), std::string("ab\0\0\0z", 6));
}

TEST_F(BridgeTest, ResultThatFillsTheBufferIsRefused) {
    int len = 0;
    // 2047 bytes plus the terminator fits the buffer; 2048 is refused.
    lua("function fits() return string.rep('a', 2047) end");
    EXPECT_EQ(callback_luafunction_string(L, "fits", 1, send_buffer, SEND_BUFFER_SIZE, &len), 1);
    EXPECT_EQ(len, 2047);
    EXPECT_EQ(send_buffer[2047], '\0');

    std::memset(send_buffer, 0, SEND_BUFFER_SIZE);
    lua("function big() return string.rep('b', 2048) end");
    testing::internal::CaptureStdout();
    EXPECT_EQ(callback_luafunction_string(L, "big", 1, send_buffer, SEND_BUFFER_SIZE, &len), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("error big", 0), 0u);
    // len keeps the 2047 from the previous call, and the buffer stays cleared.
    EXPECT_EQ(len, 2047);
    EXPECT_EQ(send_buffer[0], '\0');
}

TEST_F(BridgeTest, ClientInfoPushesTheFifteenValuesInOrder) {
    // The function turns every argument into text and joins them with '|', so the payload shows
    // each value in order.
    lua(R"(function handleNetlinkInfo(...)
             local t = {...}
             for i = 1, select('#', ...) do t[i] = tostring(t[i]) end
             return table.concat(t, '|')
           end)");
    NLnode r{};
    r.type = 2;
    std::strcpy(r.mac, "00:1a:2b:3c:4d:5e");
    std::strcpy(r.hostname, "phone");
    std::strcpy(r.extra, "x");
    r.radioid = 2;
    std::strcpy(r.staip, "192.168.1.20");
    // txbytes is above 2^32, and the script sees 5, its low 32 bits. The script returns no topic,
    // yet the message goes to t/event.
    r.txbytes = 0x100000005ull;
    r.rxbytes = 7;
    r.txrate = 300;
    r.rxrate = 150;
    r.rssi = -40;
    r.uptime = 99;
    std::strcpy(r.ssid, "guest");
    r.phyrate = 200;
    r.wlanid = 3;
    EXPECT_EQ(callback_luafunction_insert_clientinfo(L, "handleNetlinkInfo", &r), 1);
    ASSERT_EQ(capture.sent.size(), 1u);
    EXPECT_EQ(capture.sent[0].topic, "t/event");
    EXPECT_EQ(capture.sent[0].payload,
              "2|00:1a:2b:3c:4d:5e|phone|x|2|192.168.1.20|5|7|300|150|-40|99|guest|200|3");
}

// type (1), txbytes (7), rxbytes (8), txrate (9), rxrate (10) and uptime (12)
// are unsigned: across 2^31 and 2^32 the script sees the low 32 bits of the
// driver's figure as a number from 0 to 4294967295. rssi (11) stays signed.
TEST_F(BridgeTest, ClientInfoPassesEveryUnsignedFigureUnsignedAcrossTheBoundaries) {
    // lua_strings reads back the arguments the recorder stores in the global args, as text.
    lua(unsigned_cases::recorder());
    lua("function info(...) record(...) return 'm' end");
    NLnode r{};
    r.rssi = -128;
    for (const auto &c : unsigned_cases::kCases) {
        SCOPED_TRACE(c.driver);
        // type and the rates take the 32-bit value, while txbytes and rxbytes get the driver's
        // full figure, so the truncation has to happen in the bridge.
        const uint32_t low = static_cast<uint32_t>(c.driver);
        r.type = low;
        r.txbytes = c.driver;
        r.rxbytes = c.driver;
        r.txrate = low;
        r.rxrate = low;
        r.uptime = low;
        EXPECT_EQ(callback_luafunction_insert_clientinfo(L, "info", &r), 1);
        const std::vector<std::string> args = lua_strings("args");
        ASSERT_EQ(args.size(), 15u);
        // The positions are 1-based like the comment above, so each is shifted by one to index
        // args.
        for (int at : {1, 7, 8, 9, 10, 12}) EXPECT_EQ(args[at - 1], c.seen) << "argument " << at;
        // Index 10 is rssi, argument 11, which is passed as -128 unchanged.
        EXPECT_EQ(args[10], "-128");
    }
}

// A reply without a topic still gets its "ap send" line, as the link prints
// before it chooses the topic; one without a message gets none.
TEST_F(BridgeTest, ReplyWithoutMessageOrTopicPublishesNothing) {
    // a returns no message, so nothing is printed. b returns no topic, so its line is printed but
    // nothing is sent. Both calls return 1.
    lua("function a(m) return nil, 't' end function b(m) return 'x', nil end");
    testing::internal::CaptureStdout();
    EXPECT_EQ(callback_luafuncStr_sendmsg(L, "a", "m", 1), 1);
    EXPECT_EQ(callback_luafuncStr_sendmsg(L, "b", "m", 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ap send : x\n");
    EXPECT_TRUE(capture.sent.empty());
}

// Every path that publishes a script's message refuses one larger than the
// session sends, with a line, rather than have the broker drop the link.
TEST_F(BridgeTest, AMessageLargerThanTheSessionSendsIsRefusedOnEveryPath) {
    // At exactly max bytes every path publishes: reply 1, sched 2 topics, down 1, info 1, which
    // makes 5.
    const int max = mqtt_session::kMaxOutboundPayload;
    lua("n = " + std::to_string(max) +
        " function reply(m) return string.rep('x', n), 't/r' end "
        "function sched() return string.rep('x', n), 't/a;t/b' end "
        "function down(m) return string.rep('x', n), 't/d', 0 end "
        "function info(...) return string.rep('x', n) end");
    NLnode rec{};
    auto all = [&] {
        callback_luafuncStr_sendmsg(L, "reply", "m", 1);
        callback_luafuncStr_sendsched(L, "sched");
        callback_luafuncStr_sendownload(L, "down", "m", 1);
        callback_luafunction_insert_clientinfo(L, "info", &rec);
    };
    testing::internal::CaptureStdout();
    all();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(capture.sent.size(), 5u);  // the largest that goes
    capture.sent.clear();
    // One byte over the limit, every path refuses and prints a line naming the function and the
    // size.
    lua("n = n + 1");
    testing::internal::CaptureStdout();
    all();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(capture.sent.empty());
    for (const char *name : {"reply", "sched", "down", "info"})
        EXPECT_NE(out.find(std::string("error ") + name + " result of " + std::to_string(max + 1) +
                           " bytes is too long\n"),
                  std::string::npos)
            << name;
}

TEST_F(BridgeTest, StringArgumentIsBinarySafe) {
    lua("function APRunMessageType(m) return #m end");
    // A length of 3 passes the zero byte through, so #m is 3. A missing function gives 0.
    EXPECT_EQ(callback_luafunctionStrNum(L, "APRunMessageType", "a\0b", 3), 3);
    EXPECT_EQ(callback_luafunctionStrNum(L, "Missing", "a", 1), 0);
}

TEST_F(BridgeTest, IsRebootIsWrittenAsAnInteger) {
    // Read back as a string, the value is "0", with no fractional part.
    EXPECT_EQ(Set_luaVar_number(L, "isReboot", 0), 1);
    lua("assert(isReboot == 0)");
    std::string s = "keep";
    EXPECT_EQ(callback_luaVar_string(L, "isReboot", &s), 1);
    EXPECT_EQ(s, "0");
}

}  // namespace
}  // namespace ostrel_test
