// The scripts' own commands start like the agents' ones: descriptors 0-2
// only, whatever the agent holds open.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "lua_state.h"
#include "script_shell.h"

namespace {

// Exits with the lowest descriptor above 2 the shell holds, else prints
// "clean" (and, for io.popen, checks that 1 is a pipe).
constexpr const char *kLowestAbove2 =
    "n=3; while [ $n -lt 256 ]; do [ -e /proc/$$/fd/$n ] && exit $n; n=$((n+1)); done";

class ScriptShell : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        fds_[2] = socket(AF_UNIX, SOCK_STREAM, 0);
        L = luacall::new_bounded_state();
        ASSERT_NE(L, nullptr);
    }
    void TearDown() override {
        lua_close(L);
        for (int fd : fds_) close(fd);
    }
    // Runs the chunk and gives its one result as text.
    std::string run(const std::string &chunk) {
        if (luaL_dostring(L, chunk.c_str()) != 0) return std::string("error ") + lua_tostring(L, -1);
        std::string out = lua_tostring(L, -1) ? lua_tostring(L, -1) : "nil";
        lua_settop(L, 0);
        return out;
    }
    std::string quoted(const std::string &s) { return "[[" + s + "]]"; }

    lua_State *L = nullptr;
    int fds_[3] = {-1, -1, -1};
};

TEST_F(ScriptShell, ExecuteGivesTheWaitStatusAndLeavesNoDescriptorToTheCommand) {
    EXPECT_EQ(run("return os.execute(" + quoted(kLowestAbove2) + ")"), "0");
    EXPECT_EQ(run("return os.execute('exit 3')"), std::to_string(3 << 8));
    EXPECT_EQ(run("return os.execute()"), "1");
}

TEST_F(ScriptShell, PopenReadsTheOutputThroughAPipeAndCloseWaits) {
    const std::string cmd = std::string("[ -p /proc/$$/fd/1 ] || exit 1; ") + kLowestAbove2 +
                            "; echo clean; echo second";
    EXPECT_EQ(run("local p = io.popen(" + quoted(cmd) +
                  ") local a = p:read('*l') local b = p:read('*a') "
                  "return a .. '|' .. b .. '|' .. tostring(p:close())"),
              "clean|second\n|true");
    EXPECT_EQ(run("local n = 0 for l in io.popen('printf \"a\\\\nb\\\\n\"'):lines() do n = n + 1 end "
                  "return n"),
              "2");
    // Left to the collector: the command is still waited for.
    EXPECT_EQ(run("for i = 1, 20 do io.popen('true') end collectgarbage() return 'ok'"), "ok");
    EXPECT_EQ(run("local p, err = io.popen('cat', 'w') return tostring(p) .. ' ' .. err"),
              "nil cat: io.popen mode 'w' is not supported");
    EXPECT_EQ(run("local p = io.popen('true') p:close() return tostring(pcall(p.read, p))"),
              "false");
}

// A checker sees each command's text before it starts, and may keep it from
// running: os.execute then gives 0 and io.popen a file that reads empty.
TEST_F(ScriptShell, AWatchSeesEveryCommandAndMayKeepItFromRunning) {
    struct Seen {
        std::vector<std::string> commands;
        bool run = false;
    } seen;
    const luacall::CommandWatch watch{[](void *ctx, const char *how, const char *command) {
                                          Seen *s = static_cast<Seen *>(ctx);
                                          s->commands.push_back(std::string(how) + ": " + command);
                                          return s->run;
                                      },
                                      &seen};
    ASSERT_TRUE(luacall::watch_script_commands(L, &watch));
    EXPECT_EQ(run("return os.execute('exit 3')"), "0");
    EXPECT_EQ(run("local p = io.popen('echo out') local a = p:read('*a') "
                  "return '[' .. a .. ']' .. tostring(p:close())"),
              "[]true");
    seen.run = true;
    EXPECT_EQ(run("return os.execute('exit 3')"), std::to_string(3 << 8));
    EXPECT_EQ(run("return io.popen('echo out'):read('*l')"), "out");
    EXPECT_EQ(seen.commands,
              (std::vector<std::string>{"os.execute: exit 3", "io.popen: echo out",
                                        "os.execute: exit 3", "io.popen: echo out"}));
}

}  // namespace
