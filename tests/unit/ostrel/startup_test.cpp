/*
 * Tests ostrel_start, which loads a script file written to /tmp for each test, sets the agent up
 * and returns 0, or -1 when the script fails. A Wi-Fi driver whose every operation fails is
 * installed first, so start-up runs inside the test process. ostrel_start leaves a state of its
 * own in L; TearDown closes it and puts back the fixture's state before the fixture's TearDown
 * closes that one.
 */
#include <unistd.h>

#include <fstream>

#include "ostrel_fixture.h"
#include "startup.h"
#include "wifi_driver.h"

namespace ostrel_test {
namespace {

// A driver without a netlink socket: the station thread ends at once.
int no_socket(uint32_t) { return -1; }
ssize_t no_send(int, const void *, size_t) { return -1; }
ssize_t no_recv(int, void *, size_t, bool) { return -1; }
void no_close(int) {}
// The table read fails like every other operation of this driver.
long no_table(const char *, uint8_t *, size_t) { return kTableIoctlFailed; }
const WifiDriverOps kNoDriver = {no_socket, no_send, no_recv, no_close, no_table};

class StartupTest : public OstrelTest {
  protected:
    void SetUp() override {
        OstrelTest::SetUp();
        wifi_set_driver(&kNoDriver);
        fixture_state = L;
        // The default script sets ApMode to 1, which the first test checks after start-up.
        std::ofstream(script) << "ApMode = 1\n";
    }
    void TearDown() override {
        // Only a state that start-up made is closed here; the fixture's own is closed by
        // OstrelTest::TearDown.
        if (L != fixture_state) lua_close(L);
        L = fixture_state;
        unlink(script.c_str());
        // The driver stays: a station thread start-up began may open its
        // socket only now (on a slow target, in the next test), and the real
        // one would print its failure into that test's output.
        OstrelTest::TearDown();
    }
    bool reboot_set() {
        // Any non-nil isReboot counts as set, so the argument "0" still sets it.
        lua_getglobal(L, "isReboot");
        bool set = !lua_isnil(L, -1);
        lua_pop(L, 1);
        return set;
    }
    lua_State *fixture_state = nullptr;
    // The process id in the name keeps test processes running at once from sharing one file.
    std::string script = "/tmp/ostrel-startup-" + std::to_string(getpid()) + ".lua";
};

TEST_F(StartupTest, RebootFlagIsSetInTheScriptOnlyWhenGiven) {
    char prog[] = "ostrel";
    char *no_args[] = {prog, nullptr};
    ASSERT_EQ(ostrel_start(1, no_args, script.c_str()), 0);
    EXPECT_FALSE(reboot_set());
    EXPECT_EQ(ApMode, 1);
    // Closes the first start's state; the second start makes a new one, which TearDown closes.
    lua_close(L);

    char zero[] = "0";
    char *with_zero[] = {prog, zero, nullptr};
    testing::internal::CaptureStdout();
    ASSERT_EQ(ostrel_start(2, with_zero, script.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "isreboot = 0\n");
    EXPECT_TRUE(reboot_set());
}

TEST_F(StartupTest, FailingScriptEndsStartUp) {
    std::ofstream(script) << "error('broken', 0)\n";
    char prog[] = "ostrel";
    char *args[] = {prog, nullptr};
    testing::internal::CaptureStdout();
    // Level 0 in error() adds no position to the message, so the output is exactly "error broken".
    EXPECT_EQ(ostrel_start(1, args, script.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error broken\n");
}

TEST_F(StartupTest, TheScriptSettingsBoundItsCalls) {
    std::ofstream(script) << "SCRIPT_MAX_INSTRUCTIONS = 1000 SCRIPT_MAX_MEMORY_KB = 512\n";
    char prog[] = "ostrel";
    char *args[] = {prog, nullptr};
    ASSERT_EQ(ostrel_start(1, args, script.c_str()), 0);
    // The memory setting is given in KB and stored in bytes: 512 becomes 524288.
    EXPECT_EQ(luacall::limits_of(L).max_instructions, 1000u);
    EXPECT_EQ(luacall::limits_of(L).max_memory, 512u * 1024);
}

TEST_F(StartupTest, AMainChunkThatAllocatesWithoutEndFailsStartUp) {
    // No limit is set in the script, yet the endless allocation in the main chunk ends with Lua's
    // memory error and start-up returns -1.
    std::ofstream(script) << "local t = {} while true do t[#t + 1] = {} end\n";
    char prog[] = "ostrel";
    char *args[] = {prog, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(ostrel_start(1, args, script.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error not enough memory\n");
}

}  // namespace
}  // namespace ostrel_test
