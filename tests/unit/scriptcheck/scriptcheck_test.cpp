// scriptcheck on the sample scripts (clean, with and without their sample
// messages) and on copies of them broken in one place each: every break
// gives its finding, about that function or global only, and exit 1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check.h"
#include "golden.h"
#include "probe.h"

namespace {

using nlohmann::json;

// What one scriptcheck run gives back. A status of -1 stays only when parse_options refused the
// arguments, and check() has already recorded that failure by then. out and err are the two texts
// run_check fills: the report and any other messages.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Any agent other than "fenwire" maps to ostrel.lua, so a misspelled agent name quietly gets the
// ostrel sample.
std::string sample_script(const std::string &agent) {
    return std::string(APM_SOURCE_DIR) + "/examples/lua/" +
           (agent == "fenwire" ? "Fenwire.lua" : "ostrel.lua");
}

// The sample messages form a directory named after the agent itself, under the same source tree.
std::string sample_messages(const std::string &agent) {
    return std::string(APM_SOURCE_DIR) + "/examples/messages/" + agent;
}

// lstat does not follow links, so a symlink at /tmp/firmware.img does not count. Only a regular
// file at that exact path counts as an image being there.
bool image_in_place() {
    struct stat st;
    return lstat("/tmp/firmware.img", &st) == 0 && S_ISREG(st.st_mode);
}

// Each test gets its own fresh directory under /tmp, and everything in it is removed afterwards,
// so the copies and files that tests write never meet.
class ScriptCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/scriptcheck-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The ostrel sample reads the uptime from this file: a fixed one
        // keeps its messages the same from run to run.
        std::ofstream(dir_ + "/uptime") << "4242.17 100.00\n";
        // The final 1 replaces any value the environment already had, so the ostrel sample always
        // reads the fixed file above.
        setenv("OSTREL_UPTIME_FILE", (dir_ + "/uptime").c_str(), 1);
    }
    void TearDown() override {
        // Unset before the directory goes, so no later code is pointed at an uptime file that no
        // longer exists.
        unsetenv("OSTREL_UPTIME_FILE");
        std::filesystem::remove_all(dir_);
    }

    // The arguments are taken by value. Prepending the program name and handing out pointers into
    // the strings then leaves the caller's vector as it was.
    Outcome check(std::vector<std::string> args) {
        args.insert(args.begin(), "scriptcheck");
        std::vector<char *> argv;
        // Each pointer aims into a string of args. args must not grow or be reassigned after this
        // point, because run_check still reads these options through opts.
        for (std::string &a : args) argv.push_back(&a[0]);
        scriptcheck::Options opts;
        Outcome o;
        std::string error;
        if (!scriptcheck::parse_options(static_cast<int>(argv.size()), argv.data(), &opts,
                                        &error)) {
            // ADD_FAILURE and not ASSERT, because this function returns a value. The test goes on
            // with status -1, which fails every status comparison against the exit constants.
            ADD_FAILURE() << error;
            return o;
        }
        o.status = scriptcheck::run_check(opts, &o.out, &o.err);
        return o;
    }
    // The sample script of `agent` with `lua` appended: a copy broken in one place.
    std::string sample_with(const std::string &agent, const std::string &lua,
                            const std::string &name = "script.lua") {
        std::string text;
        // EXPECT and not ASSERT, because a string is returned. If the read fails, the copy holds
        // only the appended Lua.
        EXPECT_TRUE(scriptcheck::read_file(sample_script(agent), &text));
        const std::string path = dir_ + "/" + name;
        // The newline keeps the appended code off the sample's last line. Because the appended
        // lines run after the whole sample, their definitions replace the sample's own.
        std::ofstream(path) << text << "\n" << lua << "\n";
        return path;
    }
    // The returned path is what callers pass on to scriptcheck.
    std::string write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ + "/" + name) << text;
        return dir_ + "/" + name;
    }

    // Set in SetUp. Every file a test makes lives here.
    std::string dir_;
};

// The error findings of a JSON report as "SUBJECT: TEXT".
std::vector<std::string> errors_of(const std::string &report) {
    // json::parse and at() throw on a report that is not JSON or has no findings, so this is only
    // called on --json output.
    std::vector<std::string> out;
    const json j = json::parse(report);
    for (const json &f : j.at("findings"))
        if (f.at("severity") == "error")
            out.push_back(f.at("subject").get<std::string>() + ": " +
                          f.at("text").get<std::string>());
    return out;
}

// Four runs: two agents, each with and without messages. Each must exit clean with an empty list
// of errors; notes are allowed.
TEST_F(ScriptCheck, TheSampleScriptsAreCleanWithAndWithoutTheirMessages) {
    for (const std::string agent : {"fenwire", "ostrel"}) {
        for (bool messages : {false, true}) {
            std::vector<std::string> args{agent, sample_script(agent), "--json"};
            if (messages) args.insert(args.end(), {"--messages", sample_messages(agent)});
            const Outcome o = check(args);
            EXPECT_EQ(o.status, scriptcheck::kExitClean) << agent << " " << messages;
            EXPECT_EQ(errors_of(o.out), std::vector<std::string>{}) << agent;
        }
    }
}

// Text reports are searched for whole lines. The spacing between columns is part of each expected
// line, so any change to column widths breaks these cases.
TEST_F(ScriptCheck, TheTableSaysWhatTheAgentReadsAndWhatWasNotCalled) {
    const struct {
        const char *agent;
        bool messages;
        std::vector<const char *> lines;
    } cases[] = {
        {"ostrel",
         false,
         {"server_tls               boolean  false",
          "StainfoReport                    2     string               -",
          "SCHEDULE_ON_MESSAGE              0     not called: schedule_queue was never 1",
          "note   setDownload_callback: runs a shell command (io.popen): f='/tmp/firmware.img'",
          "0 errors, 2 notes: nothing the agent would refuse or mis-read (exit 0)"}},
        {"ostrel",
         true,
         {"APRunMessageType                 6     number               type 1/2/3/4/5/6",
          "SCHEDULE_ON_MESSAGE              2     string,string        2 topics"}},
        {"fenwire",
         true,
         {"AC_PORT                  number   1883",
          "APParseJoinResponseMessage       2     number               accepted/not accepted",
          "APParseRunResponseMessage        5     number,number        accepted; reset 0/1/3/4/5",
          "AssembleStateMsg                 5     string               -                           "
          " "
          "7836/8192",
          "parseupdateSWconfig              1     number,number        no flash"}},
    };
    // A line only has to appear somewhere in the report, in any order. Every run must still exit
    // clean.
    for (const auto &c : cases) {
        std::vector<std::string> args{c.agent, sample_script(c.agent)};
        if (c.messages) args.insert(args.end(), {"--messages", sample_messages(c.agent)});
        const Outcome o = check(args);
        EXPECT_EQ(o.status, scriptcheck::kExitClean);
        for (const char *line : c.lines)
            EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
    }
}

// One script broken in one place, and the single error it must cause.
struct Break {
    const char *agent;
    const char *lua;      // appended to the sample script
    const char *subject;  // the one global or function with errors
    const char *finding;  // part of its error
    // Set for breaks whose finding depends on /tmp/firmware.img being absent.
    bool needs_no_image = false;
};

const Break kBreaks[] = {
    {"fenwire", "AssembleHearbeat = nil", "AssembleHearbeat",
     "missing: every call the agent makes fails"},
    {"fenwire", "function AssembleStateMsg() return {} end", "AssembleStateMsg",
     "the result is a table where the agent takes a text"},
    {"fenwire", "function APParseJoinResponseMessage() return true end",
     "APParseJoinResponseMessage",
     "the result is a boolean where the agent reads a number: it reads 0"},
    {"ostrel", "function getApUptime() end", "getApUptime",
     "the result is a nil where the agent reads a number: it reads 0"},
    {"fenwire", "function AssembleHearbeat() return string.rep('x', 8193) end", "AssembleHearbeat",
     "the result is 8193 bytes, over the 8192 the agent takes"},
    {"fenwire", "function getIp() return '192.168.100.200:12345' end", "getIp",
     "the result is 21 bytes, over the 19 the agent takes"},
    {"ostrel", "function StainfoReport() return string.rep('x', 2048) end", "StainfoReport",
     "the result is 2048 bytes, over the 2047 the agent takes"},
    {"fenwire", "function APEnterDiscovery() while true do end end", "APEnterDiscovery",
     "the call fails: script call APEnterDiscovery stopped after 50000000 instructions"},
    {"fenwire",
     "IsNeedImage = nil\n"
     "setmetatable(_G, {__index = function(_, k) error('undefined global ' .. k, 2) end})",
     "IsNeedImage", "reading it raises: undefined global IsNeedImage"},
    {"fenwire", "function APEnterDiscovery() return 9 end", "APEnterDiscovery",
     "the result reads as 9: not a state (1 to 6)"},
    {"ostrel", "function APEnterImage() return 0 end", "APEnterImage",
     "the result reads as 0: not a state (1 to 6)"},
    {"fenwire", "function parseupdateSWconfig() return 1, 0 end", "parseupdateSWconfig",
     "result 1 asks for a flash (1) while no image is at /tmp/firmware.img", true},
    {"ostrel", "function setDownload_callback() return 'ok', server_reply, 1.5 end",
     "setDownload_callback", "result 3 asks for a flash (1) while no image is at /tmp/firmware.img",
     true},
    {"fenwire", "JOIN_TIMES = nil", "JOIN_TIMES", "absent: the agent reads 0"},
    {"fenwire", "HEARTBEAT_TIMES = 0", "HEARTBEAT_TIMES",
     "it reads as 0: the run state ends at its first heartbeat"},
    {"ostrel", "server_tls = 0", "server_tls",
     "which reads as true (only nil and false are false)"},
    {"ostrel", "server_port = '80 80'", "server_port",
     "it is a string where the agent reads a number: it reads 0"},
    {"ostrel", "function AssembleOstrelHearbeat() return 'a\\0b' end", "AssembleOstrelHearbeat",
     "the result holds a zero byte at offset 1: the agent sends zeros from there on"},
    {"ostrel", "function setGet_callback() return 'values' end", "setGet_callback",
     "result 2 is a nil where the agent takes a topic: nothing is sent"},
    {"ostrel", "function SCHEDULE_ON_MESSAGE() schedule_queue = 0 return 'tick', ';;' end",
     "SCHEDULE_ON_MESSAGE", "result 2 names no topic: the message goes nowhere"},
    {"ostrel", "function handleNetlinkInfo(kind) error('no station ' .. kind, 0) end",
     "handleNetlinkInfo", "the call fails: no station 1"},
};

TEST_F(ScriptCheck, EachBreakGivesItsFindingAndExit1) {
    for (const Break &b : kBreaks) {
        // Each failure is labelled with the Lua of its break, since all breaks share one test.
        SCOPED_TRACE(b.lua);
        // These findings name the missing image. When a regular file is already at that path, the
        // break is skipped rather than failed.
        if (b.needs_no_image && image_in_place()) continue;  // the machine has one
        // Run with --json and the agent's messages, so errors_of can read the report and calls
        // that need messages are made.
        const Outcome o = check({b.agent, sample_with(b.agent, b.lua), "--json", "--messages",
                                 sample_messages(b.agent)});
        EXPECT_EQ(o.status, scriptcheck::kExitFindings);
        const std::vector<std::string> errors = errors_of(o.out);
        // ASSERT returns from the whole test, so an empty list also skips every later break.
        ASSERT_FALSE(errors.empty());
        for (const std::string &e : errors)
            EXPECT_EQ(e.rfind(std::string(b.subject) + ": ", 0), 0u) << e;
        bool found = false;
        // One matching error is enough. The others only need the right subject, checked above.
        for (const std::string &e : errors) found = found || e.find(b.finding) != std::string::npos;
        EXPECT_TRUE(found) << "no \"" << b.finding << "\" in:\n"
                           << ::testing::PrintToString(errors);
    }
}

// A parser that answers nothing for "no": the agent reads 0, which means no.
TEST_F(ScriptCheck, NothingWhereZeroMeansNoIsANoteNotAnError) {
    // The appended parser returns 1 when the message holds "result":0 and falls off its end,
    // returning nil, for every other message. The nil must give a note, "read as 0", and a clean
    // exit.
    const Outcome o = check({"fenwire",
                             sample_with("fenwire",
                                         "function APParseJoinResponseMessage(p)\n"
                                         "  if p:find('\"result\":0') then return 1 end\n"
                                         "end"),
                             "--messages", sample_messages("fenwire")});
    EXPECT_EQ(o.status, scriptcheck::kExitClean);
    EXPECT_NE(o.out.find("note   APParseJoinResponseMessage: the result is nil, read as 0"),
              std::string::npos)
        << o.out;
}

TEST_F(ScriptCheck, AScriptThatDoesNotLoadGivesExit2AndAFifoIsNotWaitedOn) {
    const std::string fifo = dir_ + "/fifo";
    // A FIFO at a script path: opening it for reading would wait for a writer, and the test name
    // says that wait must not happen.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Five cases: a syntax error, a main chunk that raises, a main chunk that never ends, a path
    // with no file, and the FIFO.
    const std::string cases[] = {
        write("syntax.lua", "function x( end"), write("raises.lua", "error('no cjson here')"),
        write("loops.lua", "while true do end"), dir_ + "/absent.lua", fifo};
    for (const std::string &path : cases) {
        const Outcome o = check({"fenwire", path});
        EXPECT_EQ(o.status, scriptcheck::kExitNoLoad) << path;
        // Every case reaches run_check and reports "does not load" in its output, not only through
        // the exit status.
        EXPECT_NE(o.out.find("does not load"), std::string::npos) << o.out;
    }
    // The FIFO given to --run is refused earlier, by parse_options itself, with the exact message
    // checked below. argv is built by hand here.
    std::string arg0 = "scriptcheck", agent = "fenwire", script = sample_script("fenwire"),
                option = "--run", path = fifo;
    char *argv[] = {&arg0[0], &agent[0], &script[0], &option[0], &path[0]};
    scriptcheck::Options opts;
    std::string error;
    EXPECT_FALSE(scriptcheck::parse_options(5, argv, &opts, &error));
    EXPECT_EQ(error, fifo + ": not a file");
}

TEST_F(ScriptCheck, ShellCommandsAreListedAndRunOnlyWhenAsked) {
    // The marker exists only if the shell command really ran.
    const std::string marker = dir_ + "/ran";
    const std::string script =
        sample_with("fenwire", "function clean_config() os.execute('touch " + marker + "') end");
    // Without --run-commands the command is only listed as a note, and the marker stays absent.
    Outcome o = check({"fenwire", script});
    EXPECT_EQ(o.status, scriptcheck::kExitClean);
    EXPECT_NE(o.out.find("note   clean_config: runs a shell command (os.execute): touch " + marker),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The second run's status is not checked; only the marker's appearance is.
    o = check({"fenwire", script, "--run-commands"});
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(ScriptCheck, ARecordingReplaysCleanAndAChangedMessageShowsItsDiff) {
    for (const std::string agent : {"fenwire", "ostrel"}) {
        SCOPED_TRACE(agent);
        const std::string golden = dir_ + "/golden-" + agent;
        const std::string messages = sample_messages(agent);
        // A file of the author's beside the recording is left alone.
        std::filesystem::create_directory(golden);
        std::ofstream(golden + "/notes.txt") << "why these messages\n";
        Outcome o =
            check({agent, sample_script(agent), "--messages", messages, "--record", golden});
        // The replays below need this recording, so a failed record ends the test.
        ASSERT_EQ(o.status, scriptcheck::kExitClean) << o.err;
        EXPECT_TRUE(std::filesystem::exists(golden + "/globals.txt"));
        EXPECT_TRUE(std::filesystem::exists(golden + "/notes.txt"));
        o = check({agent, sample_script(agent), "--messages", messages, "--replay", golden});
        // Replaying the unchanged script against its own recording must find every result the
        // same.
        EXPECT_EQ(o.status, scriptcheck::kExitClean) << o.out;
        EXPECT_NE(o.out.find("every result as recorded"), std::string::npos);
    }
    // The heartbeat gains a field: its file differs, in that line only.
    const std::string changed =
        sample_with("fenwire",
                    "function AssembleHearbeat() return "
                    "'{\"sn\":\"AP0001\",\"type\":\"heartbeat\",\"v\":2}' end");
    // The changed fenwire script is replayed against the recording made in the loop above.
    const Outcome o = check({"fenwire", changed, "--messages", sample_messages("fenwire"),
                             "--replay", dir_ + "/golden-fenwire"});
    EXPECT_EQ(o.status, scriptcheck::kExitFindings);
    EXPECT_NE(o.out.find("error  AssembleHearbeat: differs from the recording in"),
              std::string::npos);
    // The diff is per file. A context line "  call 1" is followed by the old line marked "-" and
    // the new one marked "+". The result strings are quoted, with their inner quotes escaped.
    const std::string diff =
        "--- AssembleHearbeat.txt\n"
        "  call 1\n"
        "-   result 1: string \"{\\\"sn\\\":\\\"AP0001\\\",\\\"type\\\":\\\"heartbeat\\\"}\"\n"
        "+   result 1: string "
        "\"{\\\"sn\\\":\\\"AP0001\\\",\\\"type\\\":\\\"heartbeat\\\",\\\"v\\\":2}\"\n";
    EXPECT_NE(o.out.find(diff), std::string::npos) << o.out;
}

// A script from someone else: whatever it tries, it changes no file, loads
// no native code and keeps the debug library's reach to itself; each try
// is a note of the function that made it, and the check goes on.
TEST_F(ScriptCheck, AScriptFromSomeoneElseChangesNoFileAndLoadsNoCode) {
    // The file the script tries to change. It must still read "keep" afterwards.
    const std::string victim = write("victim", "keep");
    // The script's own assert checks the file from inside the sandbox. If the file had changed,
    // the call would fail, and the run would no longer exit clean.
    const std::string lua = "local victim = '" + victim + "'\n" + R"(
        local f = io.open(victim, "w") if f then f:write("changed") f:close() end
        function AssembleHearbeat()
          local g = io.open(victim, "a+") if g then g:write("more") g:close() end
          os.remove(victim)
          os.rename(victim, victim .. ".moved")
          os.tmpname()
          io.output(victim .. ".out")
          package.loadlib(victim .. ".so", "luaopen_x")
          package.cpath = victim .. "-?.so"
          pcall(require, "native")
          pcall(loadstring, string.dump(function() end))
          pcall(debug.getregistry)
          assert(io.open(victim, "r"):read("*a") == "keep")
          return '{"sn":"AP0001","type":"heartbeat"}'
        end)";
    const Outcome o = check({"fenwire", sample_with("fenwire", lua)});
    // Refused tries are notes and not errors, so the run still exits clean.
    EXPECT_EQ(o.status, scriptcheck::kExitClean) << o.out;
    std::string text;
    ASSERT_TRUE(scriptcheck::read_file(victim, &text));
    EXPECT_EQ(text, "keep");
    // Neither the renamed file nor the redirected output may appear.
    for (const char *made : {".moved", ".out"})
        EXPECT_FALSE(std::filesystem::exists(victim + made)) << made;
    // Each note is written under the function that tried. A try in the main chunk is written under
    // "(main chunk)".
    const std::vector<std::string> notes = {
        "(main chunk): tried io.open (" + victim + " (mode w)): refused",
        "AssembleHearbeat: tried io.open (" + victim + " (mode a+)): refused",
        "AssembleHearbeat: tried os.remove (" + victim + "): refused",
        "AssembleHearbeat: tried os.rename (" + victim + " -> " + victim + ".moved): refused",
        "AssembleHearbeat: tried os.tmpname: refused",
        "AssembleHearbeat: tried io.output (" + victim + ".out): refused",
        "AssembleHearbeat: tried package.loadlib (" + victim + ".so): refused",
        "AssembleHearbeat: tried require (native): refused",
        "AssembleHearbeat: tried loadstring (a precompiled chunk): refused",
        "AssembleHearbeat: tried debug.getregistry: refused",
    };
    for (const std::string &n : notes)
        EXPECT_NE(o.out.find("note   " + n), std::string::npos) << n << "\n" << o.out;
    // A precompiled script is not run at all.
    const Outcome bytecode = check({"fenwire", write("compiled.lua", "\x1bLua\x51junk")});
    // The script is refused before it runs, with the same exit as a script that does not load.
    EXPECT_EQ(bytecode.status, scriptcheck::kExitNoLoad);
    EXPECT_NE(bytecode.out.find("a precompiled chunk"), std::string::npos) << bytecode.out;
}

// Traced: call 1 is unchanged and left out. In call 2, y becomes y2 and is shown under the header
// "  call 2: b" as "-   y" and "+   y2"; the unchanged z is left out. Call 3 is new, so "+ call 3:
// c" appears. Each line keeps its own indentation after a two-character mark.
TEST(LineDiff, ShowsOnlyTheChangedLinesUnderTheirCall) {
    EXPECT_EQ(scriptcheck::line_diff("call 1: a\n  x\ncall 2: b\n  y\n  z\n",
                                     "call 1: a\n  x\ncall 2: b\n  y2\n  z\ncall 3: c\n"),
              "  call 2: b\n-   y\n+   y2\n+ call 3: c\n");
    // Equal texts give an empty diff.
    EXPECT_EQ(scriptcheck::line_diff("same\n", "same\n"), "");
}

TEST(ParseOptions, RefusesWhatCannotBeRun) {
    // Each case must be refused: no arguments, an agent without a script, an agent outside fenwire
    // and ostrel, an unknown option, --join, --c-module, a messages path that does not exist, and
    // --record together with --replay.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"fenwire"},
        {"cloud", "x.lua"},
        {"fenwire", "x.lua", "--bogus"},
        {"fenwire", "x.lua", "--join"},
        {"fenwire", "x.lua", "--c-module"},
        {"fenwire", "x.lua", "--messages", "/nonexistent"},
        {"fenwire", "x.lua", "--record", "a", "--replay", "b"},
    };
    // args is a copy, so inserting the program name leaves cases untouched.
    for (std::vector<std::string> args : cases) {
        args.insert(args.begin(), "scriptcheck");
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        scriptcheck::Options opts;
        std::string error;
        EXPECT_FALSE(
            scriptcheck::parse_options(static_cast<int>(argv.size()), argv.data(), &opts, &error))
            << ::testing::PrintToString(args);
        // A refusal must always say why. A false return with an empty error fails here.
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
