/*
 * Tests the bridge members that call a named script function in a bounded Lua state and copy its
 * results into C outputs, plus the global readers callLuaIntVal and callLuaStrVal and the list
 * builder cpyUsrInfo. The fixture sends the debug log to a fresh temporary directory, so a failed
 * call's error line can be read back from log.new. It also leaves a caller's value on the stack
 * that TearDown expects to find alone at index 1. Each call goes through balanced, which checks
 * the stack height around it. The cases cover numeric coercion and saturation, byte-exact strings,
 * failing and runaway calls, size limits, and how station and sample data become script arguments.
 */
#include "bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "debug_log.h"
#include "lua_state.h"
#include "shell_recorder.h"
#include "files.h"
#include "lua_strings.h"
#include "unsigned_cases.h"

namespace {

// Collects the arguments of a call as "type:value|..." in the global `seen`,
// and the raw first argument in `first`.
const char *const COLLECT_SCRIPT = R"(
function collect(...)
  local t = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    t[#t + 1] = type(v) .. ':' .. tostring(v)
  end
  seen = table.concat(t, '|')
  first = ...
end
)";

// Each test gets its own log directory and Lua state. collect is defined before the caller's value
// is pushed, so the chunk's own call leaves nothing behind on the stack.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather
        // than a string literal.
        char dir_template[] = "/tmp/bridge_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        std::ofstream(dir_ + "/enable") << "1";
        // The paths are set before init_debug_info is called; later tests search dir_/log.new for
        // the lines that failed calls write.
        DebugLogPaths paths;
        paths.control = dir_ + "/enable";
        paths.dir = dir_;
        paths.current = dir_ + "/log.new";
        paths.previous = dir_ + "/log.old";
        debug_log_set_paths(paths);
        init_debug_info();

        // run needs the state to exist, and COLLECT_SCRIPT has to be loaded before the sentinel is
        // pushed. That way the sentinel is the only value left at the base.
        L = luacall::new_bounded_state();
        run(COLLECT_SCRIPT);
        // A value of the caller's below every call: a member that pops too
        // much or too little moves or loses it.
        lua_pushstring(L, "caller's value");
    }

    // A member that leaks a value or pops one too many changes either the height or what sits at
    // index 1, so both are checked before the state is closed.
    void TearDown() override {
        EXPECT_EQ(lua_gettop(L), 1);
        EXPECT_STREQ(lua_tostring(L, 1), "caller's value");
        lua_close(L);
        unlink((dir_ + "/enable").c_str());
        unlink((dir_ + "/log.new").c_str());
        rmdir(dir_.c_str());
        // A default DebugLogPaths is restored so the next test does not log into a removed
        // directory.
        debug_log_set_paths(DebugLogPaths{});
    }

    void run(const std::string &script) {
        // On a load or runtime error the message is reported as a test failure and popped, so a
        // broken script does not also upset the stack check in TearDown.
        if (luaL_loadstring(L, script.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
            ADD_FAILURE() << lua_tostring(L, -1);
            lua_pop(L, 1);
        }
    }

    std::string global_bytes(const char *name) {
        lua_getglobal(L, name);
        size_t len = 0;
        // lua_tolstring with a length keeps embedded zero bytes, which the payload tests rely on.
        // A number global comes back as its text, and anything else gives the marker.
        const char *s = lua_tolstring(L, -1, &len);
        std::string value = s ? std::string(s, len) : "<not a string>";
        lua_pop(L, 1);
        return value;
    }

    std::string log_text() { return sandbox::slurp(dir_ + "/log.new"); }

    // Runs one member and checks that it leaves the stack where it found it.
    int balanced(const std::function<int()> &call) {
        // The height is taken before the call, so the check holds whatever was on the stack
        // beforehand, including the sentinel. The member's own result is passed through for the
        // caller to assert on.
        int top = lua_gettop(L);
        int result = call();
        EXPECT_EQ(lua_gettop(L), top);
        return result;
    }

    plat::ShellRecorder shell_;
    std::string dir_;
    lua_State *L = nullptr;
};

// Worked cases: 2147483648.5 is above INT_MAX and clamps to it, 1/0 is infinity and also gives
// INT_MAX, 0/0 is NaN and gives 0, and -0.5 truncates to 0. Non-numbers other than numeric strings
// read as 0.
TEST_F(BridgeTest, NumberResultsTruncateTowardZeroAndSaturate) {
    run("function num() return value end");
    const struct {
        const char *value;
        int expected;
    } cases[] = {
        {"2.9", 2},
        {"-2.9", -2},
        {"-0.5", 0},
        {"nil", 0},
        {"'7'", 7},  // Lua's own coercion of a numeric string
        {"'seven'", 0},
        {"true", 0},
        {"{}", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648.5", INT_MAX},
        {"-1e300", INT_MIN},
        {"1/0", INT_MAX},
        {"0/0", 0},
    };
    for (const auto &c : cases) {
        run(std::string("value = ") + c.value);
        // The preset 12345 shows whether a member wrote its output at all, so a case expecting 0
        // really tests a written zero.
        int out = 12345;
        EXPECT_EQ(balanced([&] { return callLuaFunction_GInt(L, "num", &out); }), 1);
        EXPECT_EQ(out, c.expected) << c.value;
    }
}

TEST_F(BridgeTest, MissingResultsReadAsZeroAndExtraResultsAreDropped) {
    run(R"(
        function none() end
        function one() return 5 end
        function three() return 1, 2, 3 end
        function only_number() return 9 end
    )");
    int out = 77;
    // A function that returns nothing still counts as a successful call, and its missing result is
    // written as 0 rather than left at 77.
    EXPECT_EQ(balanced([&] { return callLuaFunction_GInt(L, "none", &out); }), 1);
    EXPECT_EQ(out, 0);

    int first = 77, second = 77;
    EXPECT_EQ(balanced([&] { return callLuaFunction_Str2Int(L, "one", "x", 1, &first, &second); }),
              1);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 0);
    // Only the first two of the three results are used. The balanced check proves the third was
    // popped too.
    EXPECT_EQ(balanced([&] { return callLuaFunction_G2Int(L, "three", &first, &second); }), 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    int number = 77, length = 77;
    EXPECT_EQ(balanced([&] {
                  return callLuaFunction_StrIntStr(L, "only_number", "x", 1, &number, buffer,
                                                   sizeof buffer, &length);
              }),
              1);
    // The number is taken even though the string result is missing. The length is reported as 0
    // and the buffer is left alone.
    EXPECT_EQ(number, 9);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], '#');  // nothing copied, no terminator added
    // A member that wants no results still returns 1 when the function returns several, and
    // removes all of them.
    EXPECT_EQ(balanced([&] { return callLuaFunction_No(L, "three"); }), 1);
}

// A number result is converted to its text, so 12 becomes "12". nil, a table or a boolean copy
// nothing and report length 0. The '#' fill shows that no terminator is written after the copied
// bytes.
TEST_F(BridgeTest, StringResultsCopyEveryByteWithoutTerminator) {
    run("function str() return value end");
    const struct {
        const char *value;
        std::string expected;
    } cases[] = {
        {"'a\\0b\\0'", std::string("a\0b\0", 4)},
        {"12", "12"},
        {"''", ""},
        {"nil", ""},
        {"{}", ""},
        {"true", ""},
    };
    for (const auto &c : cases) {
        run(std::string("value = ") + c.value);
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        int length = 77;
        EXPECT_EQ(balanced([&] {
                      return callLuaFunction_GStr(L, "str", buffer, sizeof buffer, &length);
                  }),
                  1);
        ASSERT_EQ(length, static_cast<int>(c.expected.size())) << c.value;
        EXPECT_EQ(std::string(buffer, length), c.expected);
        // The byte at buffer[length] must still be '#', which is how the missing terminator is
        // detected.
        EXPECT_EQ(buffer[length], '#');
    }
}

TEST_F(BridgeTest, PayloadsWithZeroBytesReachTheScriptWholeAndComeBack) {
    run("function echo(s) got = s return #s, s end");
    const std::string payload("\0a\0b\0", 5);

    int out = 0;
    // echo returns #s first, so out being 5 shows that all five bytes, zeros included, reached the
    // script.
    EXPECT_EQ(balanced([&] {
                  return callLuaFunction_Str(L, "echo", payload.data(), payload.size(), &out);
              }),
              1);
    EXPECT_EQ(out, 5);
    EXPECT_EQ(global_bytes("got"), payload);

    int first = 0, second = 0;
    EXPECT_EQ(balanced([&] {
                  return callLuaFunction_Str2Int(L, "echo", payload.data(), payload.size(), &first,
                                                 &second);
              }),
              1);
    // This member reads both results as integers, and the second is the payload string, which does
    // not coerce to a number.
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 0);  // a string that is no number

    char buffer[8];
    int number = 0, length = 0;
    EXPECT_EQ(balanced([&] {
                  return callLuaFunction_StrIntStr(L, "echo", payload.data(), payload.size(),
                                                   &number, buffer, sizeof buffer, &length);
              }),
              1);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(std::string(buffer, length), payload);

    run("function echo_str(s) return s end");
    char text[8];
    std::memset(text, '#', sizeof text);
    // Unlike the other string members, StrStr terminates its copy. The check spans payload.size()
    // + 1 bytes so that the sixth byte must be the zero.
    EXPECT_EQ(balanced([&] {
                  return callLuaFunction_StrStr(L, "echo_str", payload.data(), payload.size(), text,
                                                sizeof text);
              }),
              1);
    EXPECT_EQ(std::string(text, payload.size() + 1), payload + std::string(1, '\0'));
}

TEST_F(BridgeTest, IntegerArgumentsArriveInOrder) {
    int length = 0;
    char buffer[8];
    run("function int_str(v) collect(v) return 'ok' end");
    EXPECT_EQ(balanced([&] {
                  return callLuaFunction_IntGStr(L, "int_str", -7, buffer, sizeof buffer, &length);
              }),
              1);
    EXPECT_EQ(global_bytes("seen"), "number:-7");
    EXPECT_EQ(std::string(buffer, length), "ok");

    // INT_MIN arrives exactly, showing the integers are not narrowed or sign-mangled on the way
    // in.
    EXPECT_EQ(balanced([&] { return callLuaFunction_2Int(L, "collect", 3, INT_MIN); }), 1);
    EXPECT_EQ(global_bytes("seen"), "number:3|number:-2147483648");
}

// Every member, with outputs preset to markers; all must come back untouched.
struct Outputs {
    // The odd preset values make any stray write to an integer output visible.
    int a = 111, b = 222, length = 333;
    char buffer[32];
    char tail[8];  // catches writes past `buffer`
    Outputs() {
        std::memset(buffer, '#', sizeof buffer);
        std::memset(tail, '#', sizeof tail);
    }
    // This is true only if no byte of buffer or tail and no integer moved from its marker.
    bool untouched() const {
        for (char c : buffer)
            if (c != '#') return false;
        for (char c : tail)
            if (c != '#') return false;
        return a == 111 && b == 222 && length == 333;
    }
};

// There is one lambda for each of the twelve bridge members. The lambdas capture nothing; station
// is a static local, so they can use it without a capture. Its zero fill gives StaInfo and UsrInfo
// an empty station.
std::vector<std::function<int(lua_State *, const char *, Outputs &)>> all_members() {
    static NLnode station{};
    return {
        [](lua_State *L, const char *n, Outputs &) { return callLuaFunction_No(L, n); },
        [](lua_State *L, const char *n, Outputs &o) { return callLuaFunction_GInt(L, n, &o.a); },
        [](lua_State *L, const char *n, Outputs &o) {
            return callLuaFunction_G2Int(L, n, &o.a, &o.b);
        },
        [](lua_State *L, const char *n, Outputs &o) {
            return callLuaFunction_GStr(L, n, o.buffer, sizeof o.buffer, &o.length);
        },
        [](lua_State *L, const char *n, Outputs &o) {
            return callLuaFunction_Str(L, n, "p", 1, &o.a);
        },
        [](lua_State *L, const char *n, Outputs &o) {
            return callLuaFunction_Str2Int(L, n, "p", 1, &o.a, &o.b);
        },
        [](lua_State *L, const char *n, Outputs &o) {
            return callLuaFunction_StrIntStr(L, n, "p", 1, &o.a, o.buffer, sizeof o.buffer,
                                             &o.length);
        },
        [](lua_State *L, const char *n, Outputs &o) {
            return callLuaFunction_IntGStr(L, n, 1, o.buffer, sizeof o.buffer, &o.length);
        },
        [](lua_State *L, const char *n, Outputs &o) {
            return callLuaFunction_StrStr(L, n, "p", 1, o.buffer, sizeof o.buffer);
        },
        [](lua_State *L, const char *n, Outputs &) { return callLuaFunction_2Int(L, n, 1, 2); },
        [](lua_State *L, const char *n, Outputs &) {
            return callLuaFunction_StaInfo(L, n, &station);
        },
        [](lua_State *L, const char *n, Outputs &) {
            return callLuaFunction_UsrInfo(L, n, &station);
        },
    };
}

TEST_F(BridgeTest, AFailingCallLogsTheErrorAndLeavesOutputsUntouched) {
    run(R"(
        function fails() error('boom') end
        function fails_with_table() error({}) end
        not_a_function = 5
    )");
    const struct {
        const char *name;
        const char *logged;
    } cases[] = {
        {"fails", "error [string \"...\"]:2: boom\n"},
        {"fails_with_table", "error (error object is not a string)\n"},
        {"missing", "error attempt to call a nil value\n"},
        {"not_a_function", "error attempt to call a number value\n"},
    };
    for (const auto &c : cases) {
        // all_members() builds a fresh list for each case, and each member must fail with 0 while
        // leaving every output at its marker.
        for (const auto &member : all_members()) {
            Outputs out;
            EXPECT_EQ(balanced([&] { return member(L, c.name, out); }), 0) << c.name;
            EXPECT_TRUE(out.untouched()) << c.name;
        }
        // The log keeps growing across cases, but each case's message is distinct. Counting that
        // message alone must give exactly one line per member, twelve in all.
        std::string log = log_text();
        EXPECT_NE(log.find(std::string("[utils +")), std::string::npos);
        size_t count = 0;
        for (size_t at = log.find(c.logged); at != std::string::npos;
             at = log.find(c.logged, at + 1))
            ++count;
        EXPECT_EQ(count, all_members().size()) << c.logged << "\n" << log;
    }
}

// A call that loops or allocates without end fails like any other call, and
// the same member works again at once.
TEST_F(BridgeTest, ARunawayCallFailsLikeAnyOtherAndTheNextCallWorks) {
    // The instruction bound of 100000 is the figure that appears in the loops message. The second
    // value is the one hoards runs into, giving "not enough memory".
    luacall::set_limits(L, {100000, 256 * 1024});
    run(R"(
        function loops(...) while true do end end
        function hoards(...) local t = {} while true do t[#t + 1] = {} end end
        function fine(...) return 7, 'ok' end
    )");
    const struct {
        const char *name;
        const char *logged;
    } runaways[] = {
        {"loops", "error script call loops stopped after 100000 instructions\n"},
        {"hoards", "error not enough memory\n"},
    };
    const struct {
        const char *kind;
        std::function<int(const char *, Outputs &)> call;
    } members[] = {
        {"number result", [this](const char *n, Outputs &o) { return callLuaFunction_GInt(L, n, &o.a); }},
        {"string result",
         [this](const char *n, Outputs &o) {
             return callLuaFunction_GStr(L, n, o.buffer, sizeof o.buffer, &o.length);
         }},
        {"arguments",
         [this](const char *n, Outputs &o) {
             return callLuaFunction_StrIntStr(L, n, "p", 1, &o.a, o.buffer, sizeof o.buffer,
                                              &o.length);
         }},
    };
    // Each runaway is tried with three kinds of member. Right after each failure, fine must
    // succeed through the same member, showing the limits and the state recover at once.
    for (const auto &r : runaways) {
        for (const auto &m : members) {
            Outputs out;
            EXPECT_EQ(balanced([&] { return m.call(r.name, out); }), 0) << r.name << ", " << m.kind;
            EXPECT_TRUE(out.untouched()) << r.name << ", " << m.kind;
            EXPECT_EQ(balanced([&] { return m.call("fine", out); }), 1) << r.name << ", " << m.kind;
        }
        const std::string log = log_text();
        size_t count = 0;
        // The match is anchored on "]\t" so only real log lines count. Three lines per runaway
        // means one per member, no more and no fewer.
        for (size_t at = log.find(std::string("]\t") + r.logged); at != std::string::npos;
             at = log.find(std::string("]\t") + r.logged, at + 1))
            ++count;
        EXPECT_EQ(count, 3u) << log;
    }
    EXPECT_EQ(log_text().find("[Fenwire"), std::string::npos) << "logged as unit utils";
}

// The common "strict" idiom: reading an unknown global raises. Every lookup
// must be a failed call, never an unprotected error that ends the process;
// the script's own __index still supplies what it knows.
TEST_F(BridgeTest, AStrictScriptMakesUnknownGlobalsFailedCallsAndItsIndexStillWorks) {
    // error at level 2 blames the caller of the global lookup. The table lets provided and
    // PROVIDED_NUMBER through the same __index that raises for every other name.
    run(R"(
        function known() return 7 end
        setmetatable(_G, {__index = function(_, name)
            if name == 'provided' then return function() return 42 end end
            if name == 'PROVIDED_NUMBER' then return 9 end
            error('unknown global ' .. name, 2)
        end})
    )");
    for (const auto &member : all_members()) {
        Outputs out;
        // The lookup of absent raises inside __index. Each member must turn that into a failed
        // call returning 0, not let it escape past its protected call.
        EXPECT_EQ(balanced([&] { return member(L, "absent", out); }), 0);
        EXPECT_TRUE(out.untouched());
    }
    EXPECT_NE(log_text().find("error unknown global absent\n"), std::string::npos) << log_text();

    int value = 5;
    // A raised lookup still leaves the integer at 0 and the text empty, rather than keeping 5 or
    // "xxxxxxx".
    balanced([&] { callLuaIntVal(L, "ABSENT_NUMBER", &value); return 0; });
    EXPECT_EQ(value, 0);
    char text[8] = "xxxxxxx";
    balanced([&] { callLuaStrVal(L, "ABSENT_TEXT", text, sizeof text); return 0; });
    EXPECT_STREQ(text, "");
    EXPECT_NE(log_text().find("error unknown global ABSENT_TEXT\n"), std::string::npos);

    // known is a plain global, so __index is not consulted. provided and PROVIDED_NUMBER are
    // resolved through it and must come back as 42 and 9.
    balanced([&] { return callLuaFunction_GInt(L, "known", &value); });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(balanced([&] { return callLuaFunction_GInt(L, "provided", &value); }), 1);
    EXPECT_EQ(value, 42);
    balanced([&] { callLuaIntVal(L, "PROVIDED_NUMBER", &value); return 0; });
    EXPECT_EQ(value, 9);
}

TEST_F(BridgeTest, AResultLongerThanTheBufferIsRejectedWhole) {
    run("function big() return string.rep('x', size), 4 end\n"
        "function big_reply() return 4, string.rep('x', size) end");

    // The buffer is 8 bytes longer than the capacity passed in, so any write past 8192 would
    // change one of the trailing '#'.
    std::vector<char> send_buffer(8192 + 8, '#');
    int length = 333;
    run("size = 8193");
    // An 8193-byte result does not fit 8192. The call fails, length stays at 333 and no byte is
    // copied, as the full '#' count shows.
    EXPECT_EQ(
        balanced([&] { return callLuaFunction_GStr(L, "big", send_buffer.data(), 8192, &length); }),
        0);
    EXPECT_EQ(length, 333);
    EXPECT_EQ(std::count(send_buffer.begin(), send_buffer.end(), '#'), 8192 + 8);
    EXPECT_NE(log_text().find("error big result of 8193 bytes does not fit 8192\n"),
              std::string::npos);

    int number = 333;
    // big_reply's number comes first and fits, but the oversized string rejects the whole call, so
    // number is not written either.
    EXPECT_EQ(balanced([&] {
                  return callLuaFunction_StrIntStr(L, "big_reply", "p", 1, &number,
                                                   send_buffer.data(), 8192, &length);
              }),
              0);
    EXPECT_EQ(number, 333);
    EXPECT_EQ(length, 333);
    EXPECT_EQ(std::count(send_buffer.begin(), send_buffer.end(), '#'), 8192 + 8);

    run("size = 8192");
    // Exactly 8192 bytes fit, and the eight trailing '#' are untouched, so no terminator was added
    // past the capacity.
    EXPECT_EQ(
        balanced([&] { return callLuaFunction_GStr(L, "big", send_buffer.data(), 8192, &length); }),
        1);
    EXPECT_EQ(length, 8192);
    EXPECT_EQ(std::count(send_buffer.begin(), send_buffer.end(), '#'), 8);

    // The bind address: at most 20 bytes.
    char bind[20 + 4];
    // bind has four spare bytes beyond the capacity of 20, so writes past the limit show up as
    // changed '#'.
    std::memset(bind, '#', sizeof bind);
    run("size = 21");
    EXPECT_EQ(balanced([&] { return callLuaFunction_GStr(L, "big", bind, 20, &length); }), 0);
    EXPECT_EQ(std::string(bind, sizeof bind), std::string(sizeof bind, '#'));
    // IntGStr uses the same limit as GStr: 21 bytes are refused and nothing is copied.
    EXPECT_EQ(balanced([&] { return callLuaFunction_IntGStr(L, "big", 0, bind, 20, &length); }), 0);
    EXPECT_EQ(std::string(bind, sizeof bind), std::string(sizeof bind, '#'));
    run("size = 20");
    EXPECT_EQ(balanced([&] { return callLuaFunction_GStr(L, "big", bind, 20, &length); }), 1);
    EXPECT_EQ(std::string(bind, sizeof bind), std::string(20, 'x') + "####");

    // With no length to hand back, the text needs room for its terminator.
    run("size = 20");
    std::memset(bind, '#', sizeof bind);
    // 20 characters plus the terminator need 21 bytes, which is one more than the capacity, so
    // StrStr refuses a result that GStr accepted above.
    EXPECT_EQ(balanced([&] { return callLuaFunction_StrStr(L, "big", "p", 1, bind, 20); }), 0);
    EXPECT_EQ(std::string(bind, sizeof bind), std::string(sizeof bind, '#'));
}

// Worked cases: 3.9 truncates to 3, -2.9 to -2, and the string '17' coerces to 17. Text, tables
// and unset names give 0.
TEST_F(BridgeTest, IntValReadsNumbersAndTreatsTheRestAsZero) {
    run("JOIN_TIMES = 3.9 NEG = -2.9 NUMERIC_TEXT = '17' TEXT = 'three' TABLE = {}");
    const struct {
        const char *name;
        int expected;
    } cases[] = {
        {"JOIN_TIMES", 3}, {"NEG", -2},  {"NUMERIC_TEXT", 17},
        {"TEXT", 0},       {"TABLE", 0}, {"ABSENT", 0},
    };
    for (const auto &c : cases) {
        int out = 12345;
        balanced([&] {
            callLuaIntVal(L, c.name, &out);
            return 0;
        });
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

// Only the first 64 bytes are passed as the size; the four trailing 'Z' bytes catch any write past
// it.
TEST_F(BridgeTest, StrValZeroFillsAndKeepsAtMostSizeMinusOneCharacters) {
    run("SN = string.rep('s', 100) AC_ADDR = '10.0.0.1' AC_PORT = 1883 TABLE = {}");
    const struct {
        const char *name;
        std::string expected;
    } cases[] = {
        {"SN", std::string(63, 's')},
        {"AC_ADDR", "10.0.0.1"},
        {"AC_PORT", "1883"},
        {"TABLE", ""},
        {"ABSENT", ""},
    };
    for (const auto &c : cases) {
        char buffer[64 + 4];
        std::memset(buffer, 'Z', sizeof buffer);
        balanced([&] {
            // With size 64, the 100-character SN keeps 63 characters plus a terminator. AC_PORT is
            // a number and arrives as its text "1883".
            callLuaStrVal(L, c.name, buffer, 64);
            return 0;
        });
        EXPECT_EQ(std::string(buffer), c.expected) << c.name;
        // All bytes after the text up to the size are zero, not just the one terminator.
        EXPECT_EQ(std::string(buffer, 64), c.expected + std::string(64 - c.expected.size(), '\0'));
        EXPECT_EQ(std::string(buffer + 64, 4), "ZZZZ");
    }
}

// extra is filled to show that fields outside the pushed set never reach the script. usrlist and
// usrcnt stay zero from the {} initialisation.
NLnode make_station() {
    NLnode station{};
    station.type = 1;
    station.radioid = 2;
    station.wlanid = 3;
    const uint8_t mac[6] = {0x00, 0x1a, 0xff, 0x0a, 0xbc, 0xde};
    std::memcpy(station.mac, mac, sizeof mac);
    std::strcpy(station.staip, "192.168.1.20");
    std::strcpy(station.ssid, "guest net");
    std::strcpy(station.hostname, "laptop");
    std::strcpy(station.extra, "never pushed");
    return station;
}

// The expected arguments are type, radioid, the MAC as lowercase colon-separated hex, staip, ssid
// and hostname. wlanid and extra do not appear.
TEST_F(BridgeTest, StaInfoPushesTheSixStationValuesInOrder) {
    NLnode station = make_station();
    EXPECT_EQ(balanced([&] { return callLuaFunction_StaInfo(L, "collect", &station); }), 1);
    EXPECT_EQ(global_bytes("seen"),
              "number:1|number:2|string:00:1a:ff:0a:bc:de|string:192.168.1.20|"
              "string:guest net|string:laptop");
}

TEST_F(BridgeTest, StaInfoBoundsFullTextFieldsByTheirSize) {
    NLnode station = make_station();
    // The three text fields are filled to their full size with no terminator. The expected strings
    // of 23, 33 and 40 bytes show that each is read at most to its own size.
    std::memset(station.staip, '1', sizeof station.staip);
    std::memset(station.ssid, 's', sizeof station.ssid);
    std::memset(station.hostname, 'h', sizeof station.hostname);
    station.usrcnt = 'X';  // just after hostname: must not be read into it
    EXPECT_EQ(balanced([&] { return callLuaFunction_StaInfo(L, "collect", &station); }), 1);
    EXPECT_EQ(global_bytes("seen"),
              "number:1|number:2|string:00:1a:ff:0a:bc:de|string:" + std::string(23, '1') +
                  "|string:" + std::string(33, 's') + "|string:" + std::string(40, 'h'));
}

// A ring of `count` samples, oldest first, as the station monitor keeps it.
std::vector<UsrNode> make_ring(size_t count) {
    std::vector<UsrNode> ring(count);
    for (size_t i = 0; i < count; ++i) ring[i].next = &ring[(i + 1) % count];
    return ring;
}

TEST_F(BridgeTest, UsrInfoPushesStationThenSampleValuesInOrder) {
    std::vector<UsrNode> ring = make_ring(3);
    const uint32_t rx[3] = {11, 22, 33};
    const uint32_t tx[3] = {4294967295u, 0, 7};
    for (int i = 0; i < 3; ++i) {
        ring[i].rxrate = rx[i];
        ring[i].txrate = tx[i];
        ring[i].uptime = 1000 + i;
    }
    UsrNode &oldest = ring[0];
    // 0x100000005 keeps its low 32 bits, so the script sees 5.
    oldest.rxbytes = 0x100000005ull;
    oldest.txbytes = 0x2FFFFFFFFull;
    oldest.rssi = 40;
    oldest.phyrate = 54;
    oldest.aux32 = 4294967295u;
    oldest.aux16 = 65535;
    NLnode station = make_station();
    station.usrlist = &ring[0];
    station.usrcnt = 3;

    // The first argument is 0 here although station.type is 1. uptime 1000 comes from the head
    // node. Each rate list holds ten values, repeating the newest once the three samples are used
    // up.
    EXPECT_EQ(balanced([&] { return callLuaFunction_UsrInfo(L, "collect", &station); }), 1);
    // Worked figures: rssi 40 minus 95 gives -55, and aux32 4294967295 divided by 1000 gives
    // 4294967.
    EXPECT_EQ(global_bytes("seen"),
              "number:0|number:2|string:00:1a:ff:0a:bc:de|string:192.168.1.20|"
              "string:guest net|string:laptop|"
              "number:1000|"
              "string:11,22,33,33,33,33,33,33,33,33|"
              "string:4294967295,0,7,7,7,7,7,7,7,7|"
              "number:5|"
              "number:4294967295|"  // the low 32 bits, unsigned
              "number:-55|"
              "number:54|"
              "number:4294967|"
              "number:65535");
}

// uptime (7), the rate lists (8, 9), rxbytes (10), txbytes (11), aux32 / 1000
// (14) and aux16 (15) are unsigned: across 2^31 and 2^32 the script sees the
// low 32 bits of the driver's figure as a number from 0 to 4294967295.
TEST_F(BridgeTest, UsrInfoPassesEveryUnsignedFigureUnsignedAcrossTheBoundaries) {
    // The recorder chunk defines the record function called below. Its arguments are read back
    // from the global args as text, fifteen per call.
    run(unsigned_cases::recorder());
    std::vector<UsrNode> ring = make_ring(1);
    NLnode station = make_station();
    station.usrlist = &ring[0];
    for (const auto &c : unsigned_cases::kCases) {
        SCOPED_TRACE(c.driver);
        // Every 32-bit field is given the low half of the case's figure, while the two byte
        // counters get the full 64-bit value. This checks that both paths truncate the same way.
        const uint32_t low = static_cast<uint32_t>(c.driver);
        ring[0].uptime = low;
        ring[0].rxrate = low;
        ring[0].txrate = low;
        ring[0].rxbytes = c.driver;
        ring[0].txbytes = c.driver;
        ring[0].aux32 = low;
        ring[0].aux16 = low & 0xFFFF;
        ring[0].rssi = 40;
        EXPECT_EQ(balanced([&] { return callLuaFunction_UsrInfo(L, "record", &station); }), 1);
        std::string list = c.seen;
        for (int i = 1; i < 10; ++i) list += std::string(",") + c.seen;
        const std::vector<std::pair<int, std::string>> want = {
            {7, c.seen}, {8, list}, {9, list}, {10, c.seen}, {11, c.seen},
            {12, "-55"}, {14, std::to_string(low / 1000)}, {15, std::to_string(low & 0xFFFF)}};
        const std::vector<std::string> args = test_support::lua_strings(L, "args");
        ASSERT_EQ(args.size(), 15u);
        for (const auto &[at, text] : want) EXPECT_EQ(args[at - 1], text) << "argument " << at;
    }
}

TEST_F(BridgeTest, UsrInfoWithoutSamplesGivesZerosAndEmptyLists) {
    NLnode station = make_station();
    // With no usrlist, the sample arguments are zeros and empty lists. The signal is -95, which is
    // what an rssi of 0 gives.
    EXPECT_EQ(balanced([&] { return callLuaFunction_UsrInfo(L, "collect", &station); }), 1);
    EXPECT_EQ(global_bytes("seen"),
              "number:0|number:2|string:00:1a:ff:0a:bc:de|string:192.168.1.20|"
              "string:guest net|string:laptop|number:0|string:|string:|number:0|number:0|"
              "number:-95|number:0|number:0|number:0");
}

// The signal is rssi minus 95, taken as a signed 8-bit value, with positive results replaced by
// -9. For example, 223 gives 128 and wraps to -128, 255 gives 160 and reads as -96, and 96 gives
// 1, which becomes -9.
TEST_F(BridgeTest, SignalIsRssiMinus95In8BitsWithPositivesAsMinus9) {
    // select(12, ...) keeps only the twelfth argument, the signal, in the global sig.
    run("function signal(...) sig = select(12, ...) end");
    const struct {
        uint8_t rssi;
        int signal;
    } cases[] = {{40, -55}, {100, -9}, {95, 0},     {96, -9},
                 {0, -95},  {222, -9}, {223, -128}, {255, -96}};
    std::vector<UsrNode> ring = make_ring(1);
    NLnode station = make_station();
    station.usrlist = &ring[0];
    for (const auto &c : cases) {
        ring[0].rssi = c.rssi;
        EXPECT_EQ(balanced([&] { return callLuaFunction_UsrInfo(L, "signal", &station); }), 1);
        int sig = 0;
        // The stored signal is read back through callLuaIntVal, so this path is exercised as well.
        callLuaIntVal(L, "sig", &sig);
        EXPECT_EQ(sig, c.signal) << int(c.rssi);
    }
}

// The walk starts at the head and follows next, but stops moving when the next node would be the
// head again. With 3 samples that gives 1,2,3 and then the newest value 3 seven more times.
TEST(CpyUsrInfo, WalksTenStepsStayingOnTheNewest) {
    const struct {
        size_t samples;
        const char *expected;
    } cases[] = {
        {0, ""},
        {1, "1,1,1,1,1,1,1,1,1,1"},
        {3, "1,2,3,3,3,3,3,3,3,3"},
        {10, "1,2,3,4,5,6,7,8,9,10"},
    };
    for (const auto &c : cases) {
        std::vector<UsrNode> ring = make_ring(c.samples);
        for (size_t i = 0; i < c.samples; ++i) ring[i].rxrate = static_cast<uint32_t>(i + 1);
        char text[USR_INFO_LIST_SIZE];
        std::memset(text, '#', sizeof text);
        // An empty vector has no element to take the address of, so a null head is passed. That
        // yields an empty string.
        cpyUsrInfo(ring.empty() ? nullptr : &ring[0], &UsrNode::rxrate, text, sizeof text);
        EXPECT_STREQ(text, c.expected);
    }
}

TEST(CpyUsrInfo, StartsAtTheGivenHeadOfARotatedRing) {
    // After reuse of the oldest node the head is no longer the first allocated.
    std::vector<UsrNode> ring = make_ring(4);
    for (size_t i = 0; i < 4; ++i) ring[i].txrate = static_cast<uint32_t>(i);
    char text[USR_INFO_LIST_SIZE];
    // Starting at ring[2] the walk reads 2, 3, 0, 1. ring[1] is the node just before the head, so
    // its value 1 fills the remaining six places.
    cpyUsrInfo(&ring[2], &UsrNode::txrate, text, sizeof text);
    EXPECT_STREQ(text, "2,3,0,1,1,1,1,1,1,1");
}

TEST(CpyUsrInfo, CutsAtTheBufferAndAlwaysTerminates) {
    std::vector<UsrNode> ring = make_ring(10);
    for (auto &node : ring) node.rxrate = 4294967295u;
    const std::string full =
        "4294967295,4294967295,4294967295,4294967295,4294967295,"
        "4294967295,4294967295,4294967295,4294967295,4294967295";
    char text[USR_INFO_LIST_SIZE];
    cpyUsrInfo(&ring[0], &UsrNode::rxrate, text, sizeof text);
    // Ten 10-digit values and nine commas make 109 characters.
    EXPECT_EQ(std::string(text), full);  // the longest list fits 256 bytes

    // For each size the output is the first size - 1 characters, followed by a terminator. For
    // example, size 11 gives "4294967295" and size 1 gives an empty string. small[size] must still
    // be '#'.
    for (size_t size : {1u, 2u, 11u, 12u, 16u}) {
        char small[20];
        std::memset(small, '#', sizeof small);
        cpyUsrInfo(&ring[0], &UsrNode::rxrate, small, size);
        EXPECT_EQ(std::string(small), full.substr(0, size - 1)) << size;
        EXPECT_EQ(small[size], '#') << size;
    }
}

}  // namespace
