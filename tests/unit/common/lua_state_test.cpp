// The bounded state under the script-call core: instructions counted per
// call (coroutines and caught errors included), memory refused beyond the
// limit and recovered after, the limits read from the script's settings.
#include "lua_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "lua_call.h"

namespace {

std::vector<std::string> errors;
void collect_error(const char *message) {
    errors.emplace_back(message);
}

constexpr luacall::ScriptLimits kSmall{1000, 256 * 1024};

class BoundedState : public ::testing::Test {
  protected:
    void SetUp() override {
        errors.clear();
        // Each test gets a fresh bounded state with the fixture's limits. `spin` ends after n
        // empty iterations, and `forever` never ends. `grab` keeps its strings reachable through
        // the global `hoard`. `churn` builds tables only in a local, so they become garbage once
        // the call fails.
        L = luacall::new_bounded_state(kSmall);
        ASSERT_NE(L, nullptr);
        lua(R"(
            function spin(n) for i = 1, n do end return n end
            function forever() while true do end end
            hoard = {}
            function grab() while true do hoard[#hoard + 1] = string.rep('x', 512) .. #hoard end end
            function churn() local t = {} while true do t[#t + 1] = {} end end
        )");
    }
    void TearDown() override { lua_close(L); }

    // On failure the error message is left on top of the stack and is printed with the failed
    // assertion.
    void lua(const char *chunk) { ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1); }
    // Calls `name` with a number argument; its number result, or -1 when it failed.
    int call(const char *name, int arg = 0) {
        // Stays -1 unless the result callback ran, so a failed call reads as -1; every function
        // called here returns a non-negative number on success.
        int out = -1;
        bool ok = luacall::call(
            L, name, 1, 1, [arg](lua_State *S) { lua_pushinteger(S, arg); },
            [&out](lua_State *S) {
                out = luacall::to_int(S, -1);
                return true;
            },
            collect_error);
        // Checked after every call, failed or not: the call leaves nothing on the stack and
        // removes its hook, so the bound is active only while a call runs.
        EXPECT_EQ(lua_gettop(L), 0);
        EXPECT_EQ(lua_gethook(L), nullptr) << "the hook outlived the call";
        return ok ? out : -1;
    }
    lua_State *L = nullptr;
};

TEST_F(BoundedState, ALoopIsStoppedAtTheBoundAndTheNextCallWorks) {
    // The error text names the called function and the bound of kSmall.
    EXPECT_EQ(call("forever"), -1);
    EXPECT_EQ(errors,
              std::vector<std::string>{"script call forever stopped after 1000 instructions"});
    // A stopped call leaves the state usable, and its count is not carried into the next call.
    EXPECT_EQ(call("spin", 10), 10);
}

// What a checker reports of a call: its instructions (in the hook's steps)
// and the most memory held while it ran, taken from the outermost call.
TEST_F(BoundedState, TheFiguresOfTheLastCallAreItsCountAndPeak) {
    lua("function big() local s = string.rep('x', 40000) return #s end");
    const std::size_t before = luacall::memory_in_use(L);
    EXPECT_EQ(call("spin", 900), 900);
    EXPECT_LT(luacall::last_call_figures(L).instructions, 1000u);
    // 900 iterations of an empty loop allocate little, so the peak stays within 20000 bytes of the
    // memory held before.
    EXPECT_LT(luacall::last_call_figures(L).peak_memory, before + 20000);
    EXPECT_EQ(call("big"), 40000);
    // `big` holds a 40000-byte string while it runs, so the peak is at least that far above the
    // starting figure.
    EXPECT_GE(luacall::last_call_figures(L).peak_memory, before + 40000);
    EXPECT_EQ(call("forever"), -1);
    // A call stopped at the bound reports exactly the bound as its count.
    EXPECT_EQ(luacall::last_call_figures(L).instructions, kSmall.max_instructions);
}

TEST_F(BoundedState, TheCountStartsAgainWithEveryCall) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(call("spin", 900), 900);  // 18000 in all
    EXPECT_TRUE(errors.empty());
    // 1100 iterations alone exceed the 1000-instruction bound of a single call, while 900 stays
    // under it.
    EXPECT_EQ(call("spin", 1100), -1);
    EXPECT_EQ(call("spin", 900), 900);
}

// Ways a script could keep running after the stop, or spread its work out.
TEST_F(BoundedState, CaughtStopsAndCoroutinesAreStoppedToo) {
    lua(R"(
        function catches() while true do pcall(forever) end end
        function nested() while true do pcall(catches) end end
        function in_coroutine() coroutine.resume(coroutine.create(forever)) while true do end end
        function many_coroutines()
          while true do coroutine.wrap(function() spin(500) end)() end
        end
    )");
    // Each script tries a different way to escape the stop. After each one, a normal call must
    // still succeed.
    for (const char *name : {"catches", "nested", "in_coroutine", "many_coroutines"}) {
        errors.clear();
        EXPECT_EQ(call(name), -1) << name;
        // Exactly one error is expected: pcall and coroutine.resume must not swallow the stop, and
        // the stop must not be reported twice.
        ASSERT_EQ(errors.size(), 1u) << name;
        EXPECT_NE(errors[0].find("stopped after 1000 instructions"), std::string::npos)
            << name << ": " << errors[0];
        EXPECT_EQ(call("spin", 900), 900) << name;
    }
}

// The hook is the bound: a script that tries to remove it (caught, or for a
// coroutine) is still stopped. Each loop ends by itself far beyond the bound.
TEST_F(BoundedState, TheHookCannotBeRemovedOrReplaced) {
    // With no bound, each of these would finish its 20 million iterations and return 1.
    lua(R"(
        function long() for i = 1, 20000000 do end return 1 end
        function unhooks() pcall(debug.sethook) return long() end
        function replaces() pcall(debug.sethook, function() end, "l") return long() end
        function unhooks_coroutine()
          local co = coroutine.create(long)
          pcall(debug.sethook, co)
          local ok, r = coroutine.resume(co)
          if not ok then error(r, 0) end
          return r
        end
    )");
    // Whether debug.sethook is refused and the refusal caught, or the replacement is made, the
    // call must still stop at the bound.
    for (const char *name : {"unhooks", "replaces", "unhooks_coroutine"}) {
        errors.clear();
        EXPECT_EQ(call(name), -1) << name;
        ASSERT_EQ(errors.size(), 1u) << name;
        EXPECT_NE(errors[0].find("stopped after 1000 instructions"), std::string::npos)
            << name << ": " << errors[0];
    }
    // Here the refused debug.sethook is not caught, so the call fails with the refusal before it
    // can return 1.
    lua("function direct() debug.sethook() return 1 end");
    errors.clear();
    EXPECT_EQ(call("direct"), -1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("debug.sethook is refused"), std::string::npos) << errors[0];
}

TEST_F(BoundedState, ReadsOfGlobalsAreBoundedToo) {
    // Reading any absent global now runs an endless __index function.
    lua("setmetatable(_G, {__index = function() while true do end end})");
    // Reading a global goes through the same bound as a call, and the error names the global in
    // place of a function.
    EXPECT_FALSE(luacall::read(
        L, "ABSENT", [](lua_State *) { return true; }, collect_error));
    EXPECT_EQ(errors,
              std::vector<std::string>{"script call ABSENT stopped after 1000 instructions"});
}

TEST_F(BoundedState, RefusedMemoryFailsTheCallAndIsCollected) {
    // The instruction bound is raised so that the memory limit is reached first.
    luacall::set_limits(L, {1000000, 256 * 1024});
    const std::size_t before = luacall::memory_in_use(L);
    EXPECT_EQ(call("churn"), -1);
    EXPECT_EQ(errors, std::vector<std::string>{"not enough memory"});
    // Once the call fails, churn's tables are unreachable. A result within 16 KiB of the starting
    // figure shows they were collected after the refusal.
    EXPECT_LT(luacall::memory_in_use(L), before + 16 * 1024) << "the garbage was left";
    lua("function big() return #string.rep('y', 64 * 1024) end");
    EXPECT_EQ(call("big"), 64 * 1024);
}

TEST_F(BoundedState, MemoryTheScriptKeepsFailsLaterCallsUntilTheLimitAllowsIt) {
    luacall::set_limits(L, {1000000, 256 * 1024});
    lua("function big() return #string.rep('y', 64 * 1024) end");
    // `grab` stores its strings in the global `hoard`, so what it took stays held after the
    // failure, though never above the limit.
    EXPECT_EQ(call("grab"), -1);
    EXPECT_LE(luacall::memory_in_use(L), 256u * 1024);
    // `hoard` still holds the memory, so even a 64 KiB string is refused.
    EXPECT_EQ(call("big"), -1);
    EXPECT_EQ(errors, (std::vector<std::string>{"not enough memory", "not enough memory"}));
    // Raising the limit makes room without freeing `hoard`.
    luacall::set_limits(L, {1000000, 1024 * 1024});
    EXPECT_EQ(call("big"), 64 * 1024);
}

// A script that catches "not enough memory" and raises its own error still
// has its garbage collected.
TEST_F(BoundedState, ACaughtRefusalIsCollectedToo) {
    luacall::set_limits(L, {1000000, 256 * 1024});
    lua("function rethrow() local ok = pcall(churn) error('gave up', 0) end "
        "function big() return #string.rep('y', 64 * 1024) end");
    // The script catches the refusal and raises its own error, so only 'gave up' is reported.
    // `big` succeeding afterwards shows churn's garbage was still collected.
    EXPECT_EQ(call("rethrow"), -1);
    EXPECT_EQ(errors, std::vector<std::string>{"gave up"});
    EXPECT_EQ(call("big"), 64 * 1024);
}

TEST_F(BoundedState, AMainChunkThatRunsAwayFailsItsLoad) {
    // The process id in the name keeps concurrent test runs from sharing the file.
    const std::string path = "/tmp/lua_state_test-" + std::to_string(getpid()) + ".lua";
    // The first chunk reaches the memory limit and the second reaches the instruction bound; for a
    // file, the error names the script's path.
    luacall::set_limits(L, {100000, 256 * 1024});
    for (const char *chunk :
         {"local t = {} while true do t[#t + 1] = {} end", "while true do end"}) {
        std::ofstream(path) << chunk;
        EXPECT_FALSE(luacall::run_file(L, path.c_str(), collect_error)) << chunk;
        // The state stays usable after each failed load.
        EXPECT_EQ(call("spin", 10), 10);
    }
    unlink(path.c_str());
    EXPECT_EQ(errors,
              (std::vector<std::string>{"not enough memory",
                                        "script " + path + " stopped after 100000 instructions"}));
}

// Zero, negative or non-numeric settings fall back to the defaults. A fraction is cut to its whole
// part (2000.7 gives 2000). 3e9 is capped at 2147483647. A numeric string is accepted: '64' gives
// 64 * 1024 = 65536 bytes.
TEST_F(BoundedState, TheScriptSettingsSetTheLimits) {
    const struct {
        const char *settings;
        std::uint64_t instructions;
        std::size_t memory;
    } cases[] = {
        {"", luacall::kDefaultMaxInstructions, luacall::kDefaultMaxMemory},
        {"SCRIPT_MAX_INSTRUCTIONS = 0 SCRIPT_MAX_MEMORY_KB = 0", luacall::kDefaultMaxInstructions,
         luacall::kDefaultMaxMemory},
        {"SCRIPT_MAX_INSTRUCTIONS = -5 SCRIPT_MAX_MEMORY_KB = 'lots'",
         luacall::kDefaultMaxInstructions, luacall::kDefaultMaxMemory},
        {"SCRIPT_MAX_INSTRUCTIONS = 2000.7 SCRIPT_MAX_MEMORY_KB = 512", 2000, 512 * 1024},
        {"SCRIPT_MAX_INSTRUCTIONS = 3e9 SCRIPT_MAX_MEMORY_KB = '64'", 2147483647, 64 * 1024},
    };
    for (const auto &c : cases) {
        // Both settings are cleared first, so a case without them does not inherit the previous
        // case's values.
        lua("SCRIPT_MAX_INSTRUCTIONS = nil SCRIPT_MAX_MEMORY_KB = nil");
        lua(c.settings);
        luacall::read_script_limits(L);
        EXPECT_EQ(luacall::limits_of(L).max_instructions, c.instructions) << c.settings;
        EXPECT_EQ(luacall::limits_of(L).max_memory, c.memory) << c.settings;
    }
    // A strict script without the settings keeps the defaults, silently.
    lua("SCRIPT_MAX_INSTRUCTIONS = nil SCRIPT_MAX_MEMORY_KB = nil "
        "setmetatable(_G, {__index = function(_, k) error('undeclared ' .. k) end})");
    // Starting from kSmall shows that the read replaces the limits with the defaults rather than
    // leaving them unchanged.
    luacall::set_limits(L, kSmall);
    luacall::read_script_limits(L);
    EXPECT_EQ(luacall::limits_of(L).max_instructions, luacall::kDefaultMaxInstructions);
    EXPECT_TRUE(errors.empty());
}

TEST_F(BoundedState, TheNewLimitsHoldFromTheNextCall) {
    lua("SCRIPT_MAX_INSTRUCTIONS = 5000");
    // A limit of 5000 then lets 4500 iterations through and stops 5500.
    luacall::read_script_limits(L);
    EXPECT_EQ(call("spin", 4500), 4500);
    EXPECT_EQ(call("spin", 5500), -1);
    EXPECT_EQ(errors, std::vector<std::string>{"script call spin stopped after 5000 instructions"});
}

TEST_F(BoundedState, AnIdleReleaseCollectsTheGarbageAndEndsDespiteARaisingFinalizer) {
    // About 1000 strings of roughly 100 bytes each become garbage, so a release should free more
    // than 64 KiB.
    lua("junk = {} for i = 1, 1000 do junk[i] = string.rep('y', 100) .. i end junk = nil");
    const size_t before = luacall::memory_in_use(L);
    luacall::release_idle_memory(L);
    EXPECT_LT(luacall::memory_in_use(L) + 64 * 1024, before);
    // A finalizer that raises: the release ends all the same, leaves the
    // stack as it was, and calls go on.
    lua("local p = newproxy(true) getmetatable(p).__gc = function() error('bad') end");
    for (int i = 0; i < 3; ++i) {
        // Each round makes over 16 KiB of new garbage, so each release runs a full collection, and
        // the raising finalizer is in reach of it.
        lua("junk = string.rep('z', 20000) .. 'x' junk = nil");  // enough to release
        luacall::release_idle_memory(L);
        EXPECT_EQ(lua_gettop(L), 0);
        EXPECT_EQ(lua_gethook(L), nullptr);
    }
    EXPECT_EQ(call("spin", 10), 10);
}

// An idle agent releases every few seconds: the whole collection runs only
// once the interpreter has allocated 16 KiB since the last one.
TEST_F(BoundedState, AnIdleReleaseCollectsOnlyAfterEnoughAllocation) {
    // `collected` counts how many times a proxy's finalizer has run.
    lua("collected = 0 function collected_count() return collected end "
        "function garbage() local p = newproxy(true) "
        "  getmetatable(p).__gc = function() collected = collected + 1 end end");
    // This first release sets the point from which new allocation is counted.
    luacall::release_idle_memory(L);
    lua("collectgarbage('stop')");  // only the releases collect from here on
    lua("garbage()");
    // One proxy allocates far less than 16 KiB, so this release does not collect and the finalizer
    // has not run.
    luacall::release_idle_memory(L);
    EXPECT_EQ(call("collected_count", 0), 0);
    // A string of over 20000 bytes passes the 16 KiB threshold, so the next release collects and
    // the finalizer runs once.
    lua("junk = string.rep('z', 20000) .. 'x' junk = nil");
    luacall::release_idle_memory(L);
    EXPECT_EQ(call("collected_count", 0), 1);
}

TEST(UnboundedState, TheCoreStillCallsWithoutBounds) {
    // A plain state with no bounds: the same call function runs a 100000-iteration loop without
    // being stopped.
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    ASSERT_EQ(luaL_dostring(L, "function spin(n) for i = 1, n do end return n end"), 0);
    EXPECT_FALSE(luacall::is_bounded(L));
    int out = 0;
    EXPECT_TRUE(luacall::call(
        L, "spin", 1, 1, [](lua_State *S) { lua_pushinteger(S, 100000); },
        [&out](lua_State *S) {
            out = luacall::to_int(S, -1);
            return true;
        },
        collect_error));
    EXPECT_EQ(out, 100000);
    lua_close(L);
}

// The libraries are always opened; a limit below what they take refuses
// every call until it is raised.
TEST(NewBoundedState, ALimitBelowTheLibrariesRefusesCallsUntilRaised) {
    // A 1024-byte limit is below the memory the opened libraries already take.
    lua_State *L = luacall::new_bounded_state({1000, 1024});
    ASSERT_NE(L, nullptr);
    EXPECT_GT(luacall::memory_in_use(L), 1024u);
    errors.clear();
    auto type_of_string = [L] {
        return luacall::call(
            L, "type", 1, 1, [](lua_State *S) { lua_pushstring(S, "text"); },
            [](lua_State *S) { return lua_isstring(S, -1) != 0; }, collect_error);
    };
    EXPECT_FALSE(type_of_string());
    EXPECT_EQ(errors, std::vector<std::string>{"not enough memory"});
    // After the limits are set again with a memory figure of 0, the same call succeeds.
    luacall::set_limits(L, {1000, 0});
    EXPECT_TRUE(type_of_string());
    lua_close(L);
}

}  // namespace
