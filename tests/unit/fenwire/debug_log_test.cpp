/*
 * Tests for the debug log module. Each fixture test points the module at a fresh temporary folder,
 * drives init_debug_info and _debug, and compares the files it leaves byte for byte. A virtual
 * clock fixes every stamp, a shell recorder captures the commands the module runs, and the planted
 * helpers put links, FIFOs or directories where log files belong. The tests cover the control file
 * switch, the header format, folding of repeated lines, rotation into the previous generation,
 * file modes, concurrent callers, and the background writer that drops lines while the file
 * stalls. TearDown resets the global switches and paths so no test leaks state into the next.
 */
#include "debug_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "planted.h"
#include "shell.h"
#include "shell_recorder.h"
#include "vclock.h"

namespace {

std::string read_file(const std::string &path) {
    return sandbox::slurp(path);
}

void write_file(const std::string &path, const std::string &text) {
    // The temporary stream truncates the file and writes the text unchanged, so an empty string
    // leaves an empty file.
    std::ofstream(path, std::ios::binary) << text;
}

// stat follows links, so a dangling link counts as absent, and the planted-link tests use this to
// see whether a target was created.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// 2024-03-07 14:05:09 UTC
constexpr time_t kStart = 1709820309;

// Builds the expected line prefix: stamp, " MQTT(pid)-[unit +line]" and a tab. With an empty stamp
// it yields the part that follows the stamp, which the folding tests glue after a newer stamp.
std::string header(const char *stamp, const char *unit, int line) {
    return std::string(stamp) + " MQTT(" + std::to_string(getpid()) + ")-[" + unit + " +" +
           std::to_string(line) + "]\t";
}

class DebugLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stamps come from local time, so pinning the zone keeps the expected strings
        // independent of the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        // mkdtemp fills in the X's, so each test gets its own folder and the module's paths all
        // live under it.
        char tmpl[] = "/tmp/debug_log_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        paths_.control = root_ + "/mqtt_debug_enable";
        paths_.dir = root_ + "/log";
        paths_.current = paths_.dir + "/mqttlog.new";
        paths_.previous = paths_.dir + "/mqttlog.old";
        // The module must be redirected before any call, or init and _debug would touch the
        // default locations.
        debug_log_set_paths(paths_);
    }
    void TearDown() override {
        debug_switch = 0;
        debug_com_en = 0;
        // Empty paths put the module back on its defaults after the temporary folder is removed.
        debug_log_set_paths(DebugLogPaths{});
        std::filesystem::remove_all(root_);
    }
    // Logging on, the log folder in place, the log holding `initial`.
    void start_with_log(const std::string &initial) {
        // A control file holding "1" makes init turn logging on and create the log folder, which
        // the assertion checks before the log is seeded.
        write_file(paths_.control, "1\n");
        init_debug_info();
        ASSERT_TRUE(exists(paths_.dir));
        write_file(paths_.current, initial);
    }
    std::string log() const { return read_file(paths_.current); }

    // The module's stamps follow this clock: advance takes microseconds, so advancing by 2000000
    // moves a header from :09 to :11.
    plat::VirtualClock clock_{kStart};
    // Holds the process umask so the mode test can restore it.
    mode_t umask_ = 0;
    std::string root_;
    DebugLogPaths paths_;
};

TEST_F(DebugLogTest, MissingControlFileIsCreatedHoldingOneAndLoggingIsOn) {
    init_debug_info();
    EXPECT_EQ(read_file(paths_.control), "1\n");
    EXPECT_TRUE(exists(paths_.dir));
    EXPECT_EQ(debug_switch, 1);
    _debug("Fenwire", "main", 10, "start\n");
    EXPECT_EQ(log(), header("<03-07 14:05:09>", "Fenwire", 10) + "start\n");
}

// The control text is read like atoi: leading blanks skipped, trailing junk ignored, non-numbers
// and empty give 0. Only 255 bytes are read, so with 254 blanks the digit is byte 255 and counts,
// while with 255 blanks it falls outside and the value is 0.
TEST_F(DebugLogTest, ControlFileValueSwitchesLoggingAndOnlyOneCreatesTheFolder) {
    struct Case {
        std::string control;
        int expect_switch;
    };
    const Case cases[] = {
        {"0\n", 0},
        {"1\n", 1},
        {"2\n", 2},
        {"  \t7abc", 7},
        {"-3", -3},
        {"abc", 0},
        {"", 0},
        {std::string(254, ' ') + "1", 1},
        {std::string(255, ' ') + "1", 0},  // only the first 255 bytes count
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("control \"" + c.control + "\"");
        write_file(paths_.control, c.control);
        std::vector<std::string> commands;
        {
            plat::ShellRecorder shell;
            // Set before init so each case shows that init clears the folding switch.
            debug_com_en = 1;
            init_debug_info();
            commands = shell.commands();
        }
        EXPECT_EQ(debug_switch, c.expect_switch);
        EXPECT_EQ(debug_com_en, 0);
        std::vector<std::string> want;
        // Only a switch of exactly 1 runs the mkdir; 2, 7 and -3 turn logging on without creating
        // the folder.
        if (c.expect_switch == 1) want.push_back("mkdir -p " + paths_.dir);
        EXPECT_EQ(commands, want);

        // The folder is made by hand so the write check does not depend on whether init created
        // it, and the old log is removed so only this case's line is seen.
        mkdir(paths_.dir.c_str(), 0755);
        unlink(paths_.current.c_str());
        _debug("utils", "f", 1, "hello\n");
        if (c.expect_switch == 0)
            EXPECT_FALSE(exists(paths_.current));
        else
            EXPECT_EQ(log(), header("<03-07 14:05:09>", "utils", 1) + "hello\n");
    }
}

// A control file under a missing directory cannot be created: init prints nothing, runs no command
// and forces the preset 5 back to 0.
TEST_F(DebugLogTest, UncreatableControlFileLeavesLoggingOffSilently) {
    paths_.control = root_ + "/no/such/dir/mqtt_debug_enable";
    debug_log_set_paths(paths_);
    debug_switch = 5;
    plat::ShellRecorder shell;
    testing::internal::CaptureStdout();
    init_debug_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(shell.commands().empty());
    EXPECT_EQ(debug_switch, 0);
}

// The log's folders are shared: a link, a FIFO or a directory planted at the
// control file, the log or its previous generation is refused with a line,
// never written through (nor waited on), and the link's target is untouched.
TEST_F(DebugLogTest, APlantedControlFileIsRefusedAndLeavesLoggingOff) {
    // A dangling link: "echo 1 >" would create its target.
    const std::string target = root_ + "/nowhere";
    for (const planted::Case &c : planted::kCases) {
        SCOPED_TRACE(c.name);
        planted::plant(c.kind, paths_.control, target);
        // Removing the target makes a planted link dangle, so writing through it would bring the
        // target back and fail the final check.
        unlink(target.c_str());
        debug_switch = 5;
        testing::internal::CaptureStdout();
        init_debug_info();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "log control file " + paths_.control + " refused: " + c.reason + "\n");
        EXPECT_EQ(debug_switch, 0);
        struct stat st;
        // lstat does not follow links, so this shows the planted object itself is left in place.
        EXPECT_EQ(lstat(paths_.control.c_str(), &st), 0);
        EXPECT_FALSE(exists(target)) << "created through the link";
    }
}

TEST_F(DebugLogTest, APlantedLogIsRefusedOnceAndItsLinesCountAsLost) {
    start_with_log("");
    const std::string target = root_ + "/root-only";
    for (const planted::Case &c : planted::kCases) {
        SCOPED_TRACE(c.name);
        unlink(paths_.current.c_str());
        // A successful write to a plain log resets the refusal state, so each planted kind gets
        // its own printed refusal.
        _debug("utils", "f", 1, "taken\n");  // a plain log again: the next refusal is told
        planted::plant(c.kind, paths_.current, target);
        testing::internal::CaptureStdout();
        // Two refused writes produce one printed line: a refusal is told once until the log takes
        // lines again.
        _debug("utils", "f", 2, "refused\n");
        _debug("utils", "f", 3, "refused again\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "log file " + paths_.current + " refused: " + c.reason + "\n");
        EXPECT_TRUE(planted::still_planted(c.kind, paths_.current, target));
    }
}

TEST_F(DebugLogTest, APlantedPreviousGenerationIsRefusedAndTheLogStillRestarts) {
    const std::string target = root_ + "/root-only";
    for (const planted::Case &c : planted::kCases) {
        SCOPED_TRACE(c.name);
        // A log of this size is copied aside on the next call.
        start_with_log(std::string(524288, '\n'));
        planted::plant(c.kind, paths_.previous, target);
        _debug("utils", "f", 3, "after\n");
        EXPECT_TRUE(planted::still_planted(c.kind, paths_.previous, target));
        const std::string refused =
            "log not copied aside: " + paths_.previous + " refused: " + c.reason + "\n";
        // When the copy aside fails, the refusal is written into the restarted log itself, and the
        // log is still emptied, as the size check shows.
        EXPECT_NE(log().find(refused), std::string::npos) << log();
        EXPECT_NE(log().find("\tafter\n"), std::string::npos) << log();
        EXPECT_LT(log().size(), 200u) << "emptied all the same";
    }
}

TEST_F(DebugLogTest, FilesTheLogCreatesHaveTheFixedMode) {
    // With a zero umask the file modes come from the module alone, so 0644 shows the mode it asks
    // for.
    umask_ = umask(0);
    init_debug_info();
    _debug("utils", "f", 1, "x\n");
    for (const std::string &p : {paths_.control, paths_.current}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << p;
    }
    umask(umask_);
}

TEST_F(DebugLogTest, HeaderCarriesLocalTimePidUnitAndLineButNotTheFunction) {
    start_with_log("");
    _debug("utils", "get_ac_addr_fn", 607, "get ac addr\n");
    clock_.advance(uint64_t{90000} * 1000000);  // next day, an hour later
    // No newline is added: this message ends without one, so the next header follows on the same
    // line.
    _debug("lnetlink", "get_ac_addr_fn", 42, "sta %s num %d", "aa:bb", 3);
    _debug("Fenwire", "get_ac_addr_fn", 7, "%s\n", "after a line without newline");
    std::string want = header("<03-07 14:05:09>", "utils", 607) + "get ac addr\n" +
                       header("<03-08 15:05:09>", "lnetlink", 42) + "sta aa:bb num 3" +
                       header("<03-08 15:05:09>", "Fenwire", 7) + "after a line without newline\n";
    EXPECT_EQ(log(), want);
    // The function argument is accepted but never written.
    EXPECT_EQ(log().find("get_ac_addr_fn"), std::string::npos);
}

TEST_F(DebugLogTest, LongMessagesAreAppendedWhole) {
    start_with_log("");
    std::string big(5000, 'z');
    debug_com_en = 1;
    _debug("utils", "f", 1, "%s\n", big.c_str());
    // Folding is on, yet the repeat is appended whole because the folded line would not fit the
    // line buffer.
    _debug("utils", "f", 1, "%s\n", big.c_str());  // too long to fold: appended again
    std::string line = header("<03-07 14:05:09>", "utils", 1) + big + "\n";
    EXPECT_EQ(log(), line + line);
}

// At 524287 bytes the first call only appends, leaving the log past the limit, so the second call
// copies it aside, replacing the older generation, and restarts the log with just its own line.
TEST_F(DebugLogTest, LogAtLimitIsCopiedAsideAndRestartedOnTheNextCall) {
    std::string full(524287, 'x');
    full.back() = '\n';
    start_with_log(full);
    write_file(paths_.previous, "older generation\n");

    _debug("utils", "f", 3, "first\n");
    std::string grown = full + header("<03-07 14:05:09>", "utils", 3) + "first\n";
    EXPECT_EQ(log(), grown);
    EXPECT_EQ(read_file(paths_.previous), "older generation\n");

    clock_.advance(2000000);
    _debug("utils", "f", 4, "second\n");
    EXPECT_EQ(read_file(paths_.previous), grown);
    EXPECT_EQ(log(), header("<03-07 14:05:11>", "utils", 4) + "second\n");
}

TEST_F(DebugLogTest, RotationCopiesWithoutTheShell) {
    start_with_log(std::string(524288, '\n'));
    plat::ShellRecorder shell;
    _debug("utils", "f", 3, "after\n");
    // No command is recorded, so the copy aside is done in process rather than through the shell.
    EXPECT_TRUE(shell.commands().empty());
    EXPECT_EQ(read_file(paths_.previous), std::string(524288, '\n'));
    EXPECT_EQ(log(), header("<03-07 14:05:09>", "utils", 3) + "after\n");
}

// Three heartbeats 10 s apart fold into one line that keeps the first call's unit and line number
// 500 but takes the third call's stamp, 20 s after the start, and the count (3). After the loop
// the clock is 30 s on, which sets the later headers.
TEST_F(DebugLogTest, RepeatsFoldIntoTheLastLineWithTheLatestTimeStamp) {
    start_with_log("");
    _debug("utils", "f", 1, "earlier\n");
    for (int i = 0; i < 3; ++i) {
        debug_com_en = 1;
        _debug("utils", "f", 500 + i, "Receive heartbeat\n");
        debug_com_en = 0;
        clock_.advance(10000000);
    }
    std::string earlier = header("<03-07 14:05:09>", "utils", 1) + "earlier\n";
    std::string folded = "<03-07 14:05:29>" + header("", "utils", 500) + "Receive heartbeat(3)\n";
    EXPECT_EQ(log(), earlier + folded);

    debug_com_en = 1;
    // A different message breaks the run, so the next two heartbeats start a new line and fold to
    // (2) with line number 9.
    _debug("utils", "f", 9, "other\n");
    _debug("utils", "f", 9, "Receive heartbeat\n");
    _debug("utils", "f", 9, "Receive heartbeat\n");
    std::string fresh = header("<03-07 14:05:39>", "utils", 9);
    EXPECT_EQ(log(), earlier + folded + fresh + "other\n" + fresh + "Receive heartbeat(2)\n");
}

// One call with folding raised against a prepared last line.
TEST_F(DebugLogTest, FoldingAppliesOnlyWhenTheMessageEndsTheLastLine) {
    // An old stamp makes a fold visible, since folding replaces the stamp with the current one.
    const std::string hdr = header("<01-01 00:00:00>", "utils", 5);
    const std::string now = "<03-07 14:05:09>";
    const std::string fresh = header(now.c_str(), "utils", 8);
    const std::string long_head(2000, 'h');
    // Lines of 1020 and 1021 bytes: folded the first reaches 1023, the second 1024.
    const std::string fits = hdr + std::string(1020 - hdr.size() - 5, 'h');
    const std::string spills = fits + "h";
    struct Case {
        const char *name;
        std::string before;
        int com_en;
        std::string msg;
        std::string after;
    };
    // Each case gives the whole log before, the folding switch, the message and the whole log
    // expected after; hdr.substr(16) drops the 16-byte stamp that the current one replaces. A
    // trailing newline on either side is ignored when matching, only the last line is considered,
    // and text after the count is dropped by a fold.
    const Case cases[] = {
        {"empty log", "", 1, "ping\n", fresh + "ping\n"},
        {"one-byte log", "x", 1, "x\n", "x" + fresh + "x\n"},
        {"one newline", "\n", 1, "\n", "\n" + fresh + "\n"},
        {"folding off", hdr + "ping\n", 0, "ping\n", hdr + "ping\n" + fresh + "ping\n"},
        {"text after message", hdr + "ping now\n", 1, "ping\n",
         hdr + "ping now\n" + fresh + "ping\n"},
        {"no newline at end", hdr + "ping", 1, "ping\n", now + hdr.substr(16) + "ping(2)\n"},
        {"message without newline", hdr + "ping\n", 1, "ping", now + hdr.substr(16) + "ping(2)\n"},
        {"counter grows", hdr + "ping(41)\n", 1, "ping\n", now + hdr.substr(16) + "ping(42)\n"},
        {"only the last line", hdr + "ping\n" + hdr + "pong\n", 1, "ping\n",
         hdr + "ping\n" + hdr + "pong\n" + fresh + "ping\n"},
        {"earlier lines kept", hdr + "a\n" + hdr + "ping(2)\n", 1, "ping\n",
         hdr + "a\n" + now + hdr.substr(16) + "ping(3)\n"},
        {"paren without close", hdr + "ping(7\n", 1, "ping\n", hdr + "ping(7\n" + fresh + "ping\n"},
        {"shorter fold drops stale tail", hdr + "ping(9) and a long trailing remark\n", 1, "ping\n",
         now + hdr.substr(16) + "ping(10)\n"},
        {"earlier identical line kept", "ping\n" + hdr + "ping\n", 1, "ping\n",
         "ping\n" + now + hdr.substr(16) + "ping(2)\n"},
        {"fold just fits the line buffer", fits + "ping\n", 1, "ping\n",
         now + fits.substr(16) + "ping(2)\n"},
        {"fold would overflow the line buffer", spills + "ping\n", 1, "ping\n",
         spills + "ping\n" + fresh + "ping\n"},
        {"last line longer than the buffer", hdr + long_head + "ping\n", 1, "ping\n",
         hdr + long_head + "ping\n" + fresh + "ping\n"},
    };
    start_with_log("");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the log, so cases do not build on one another.
        write_file(paths_.current, c.before);
        debug_com_en = c.com_en;
        _debug("utils", "f", 8, "%s", c.msg.c_str());
        EXPECT_EQ(log(), c.after);
    }
}

// debug_fold_line rewrites the line in place and returns nonzero when it folds; on 0 the line is
// left unchanged. At the int maximum the count stays as it is and only the stamp changes.
TEST(DebugFoldLine, BoundsAndCountsWithoutAFile) {
    const char *stamp = "<12-31 23:59:59>";
    char line[kDebugLineBuf] = {0};
    std::snprintf(line, sizeof line, "<01-01 00:00:00> MQTT(1)-[utils +1]\tx(2147483647)\n");
    ASSERT_GT(debug_fold_line(line, "x", stamp), 0u);
    EXPECT_STREQ(line, "<12-31 23:59:59> MQTT(1)-[utils +1]\tx(2147483647)\n");

    std::snprintf(line, sizeof line, "ab\n");  // too short to carry a stamp
    EXPECT_EQ(debug_fold_line(line, "ab", stamp), 0u);
    EXPECT_STREQ(line, "ab\n");

    std::string full(kDebugLineBuf - 3, 'a');  // + "q\n": the largest line that fits
    std::snprintf(line, sizeof line, "%sq\n", full.c_str());
    EXPECT_EQ(debug_fold_line(line, "q", stamp), 0u);  // "q(2)\n" would need 1026

    const char tail[] = "abc\ndef\n";
    // The third argument is the file size at the buffer's end: the tail here sits at offset 100,
    // so the line after its leading newline starts at 101. Without a newline in the buffer the
    // start is unknown unless the buffer begins the file, and a one-byte buffer without a newline
    // gives -1.
    EXPECT_EQ(debug_last_line_start(tail, 8, 8), 4);
    EXPECT_EQ(debug_last_line_start(tail + 3, 5, 105), 101);  // the line and its newline
    EXPECT_EQ(debug_last_line_start(tail + 4, 4, 104), -1);   // line may start before tail
    EXPECT_EQ(debug_last_line_start(tail, 1, 1), -1);
}

TEST_F(DebugLogTest, ConcurrentCallersNeverInterleaveOrLoseLines) {
    start_with_log("");
    constexpr int kThreads = 4, kLines = 300, kBeats = 300;
    debug_com_en = 1;  // every call tries to fold; distinct lines must still append
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                _debug("lnetlink", "f", t, "thread %d line %d\n", t, i);
        });
    threads.emplace_back([] {
        for (int i = 0; i < kBeats; ++i) _debug("utils", "f", 99, "Receive heartbeat\n");
    });
    for (auto &th : threads) th.join();

    std::istringstream in(log());
    std::string line;
    std::map<std::string, int> seen;
    int beats = 0;
    const std::string pid = "MQTT(" + std::to_string(getpid()) + ")-[";
    while (std::getline(in, line)) {
        // The clock never moves, so each line must open with the same stamp and pid; a torn or
        // interleaved line fails here.
        ASSERT_EQ(line.compare(0, 16, "<03-07 14:05:09>"), 0) << line;
        ASSERT_EQ(line.compare(17, pid.size(), pid), 0) << line;
        std::string msg = line.substr(line.find('\t') + 1);
        if (msg.compare(0, 17, "Receive heartbeat") == 0) {
            // The message is 17 bytes without a count, and a folded count starts after the
            // parenthesis at byte 18.
            int n = msg.size() == 17 ? 1 : std::atoi(msg.c_str() + 18);
            ASSERT_TRUE(msg.size() == 17 || msg == "Receive heartbeat(" + std::to_string(n) + ")")
                << line;
            beats += n;
        } else {
            ++seen[msg];
        }
    }
    // The folded counts must add up to every heartbeat call, so no repeat is lost when folding
    // races with other writers.
    EXPECT_EQ(beats, kBeats);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto &kv : seen) EXPECT_EQ(kv.second, 1) << kv.first;
}

// The writer held up in the log's rotation: the rotation's hook waits until
// the test opens the gate, as a copy onto a slow file system does.
class GatedRotation {
  public:
    // The hook is a plain function with no argument, so it reaches the gate through this static
    // pointer, which allows one gate at a time.
    GatedRotation() { self_ = this; }
    void install() { debug_log_set_rotation_hook(hold); }
    // The gate opens before the hook is removed, so a writer still held in the copy is released
    // rather than left waiting.
    ~GatedRotation() {
        open();
        debug_log_set_rotation_hook(nullptr);
        self_ = nullptr;
    }
    // Waits until the writer is in the copy.
    void wait_held() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return held_ > 0; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    // Counts the entry and wakes wait_held, then blocks the writer inside rotation until open is
    // called.
    static void hold() {
        std::unique_lock<std::mutex> lock(self_->mu_);
        ++self_->held_;
        self_->cv_.notify_all();
        self_->cv_.wait(lock, [] { return self_->open_; });
    }
    static GatedRotation *self_;
    std::mutex mu_;
    std::condition_variable cv_;
    int held_ = 0;
    bool open_ = false;
};
GatedRotation *GatedRotation::self_ = nullptr;

class DebugLogWriterTest : public DebugLogTest {
  protected:
    void TearDown() override {
        // The writer is stopped before the base TearDown resets the paths, so it cannot write to
        // them afterwards.
        debug_log_stop_writer();
        DebugLogTest::TearDown();
    }
    // Logging on through the writer, which is held in the rotation that
    // the line "first" starts.
    void hold_writer(GatedRotation &gate) {
        start_with_log(std::string(524288, '\n'));
        gate.install();
        debug_log_start_writer();
        _debug("utils", "f", 1, "first\n");
        gate.wait_held();
    }
    std::vector<std::string> messages() {
        // Flushes the queue with a bounded wait, then keeps only the text after each header's tab.
        EXPECT_TRUE(debug_log_flush(10000));
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
        return out;
    }
};

TEST_F(DebugLogWriterTest, AStalledFileMakesCallersDropLinesNotWaitAndTheGapIsToldAfter) {
    constexpr int kLines = 5000;  // some 290 KiB queued: far past the bound
    {
        GatedRotation gate;
        hold_writer(gate);
        // The writer is held, so these calls only queue; once the bound is reached later lines are
        // dropped instead of blocking the caller.
        for (int i = 0; i < kLines; ++i) _debug("lnetlink", "f", 2, "line %d\n", i);
        gate.open();
        ASSERT_TRUE(debug_log_flush(10000));
    }
    _debug("utils", "f", 3, "after\n");

    std::vector<std::string> msgs = messages();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs.front(), "first");
    EXPECT_EQ(msgs.back(), "after");
    int kept = 0;
    while (msgs[1 + kept] == "line " + std::to_string(kept)) ++kept;
    unsigned long dropped = 0;
    ASSERT_EQ(std::sscanf(msgs[1 + kept].c_str(), "log back, %lu lines dropped meanwhile",
                          &dropped),
              1)
        << msgs[1 + kept];
    EXPECT_GT(kept, 0);
    // Each of the 5000 lines is either written or counted as dropped.
    EXPECT_EQ(kept + dropped, static_cast<unsigned long>(kLines));
    EXPECT_EQ(msgs.size(), static_cast<size_t>(kept) + 3);
    // The count line is the log's own, in its format.
    const std::string text = log();
    // Finds the start of the count line by searching back from its message for the previous
    // newline.
    const size_t at = text.rfind('\n', text.find("\tlog back, ")) + 1;
    const std::string prefix = header("<03-07 14:05:09>", "utils", 0);
    // Three bytes are left off the prefix, so the stamp, pid and unit are checked but not the line
    // number.
    EXPECT_EQ(text.compare(at, prefix.size() - 3, prefix, 0, prefix.size() - 3), 0)
        << text.substr(at, 80);
}

TEST_F(DebugLogWriterTest, FoldingFollowsTheSwitchAsItWasAtTheCall) {
    GatedRotation gate;
    hold_writer(gate);
    // Folding is decided by the switch at each call, not when the writer later writes the queued
    // lines.
    debug_com_en = 1;
    for (int i = 0; i < 3; ++i) _debug("utils", "f", 5, "Receive heartbeat\n");
    debug_com_en = 0;
    _debug("utils", "f", 6, "Receive heartbeat\n");
    gate.open();
    EXPECT_EQ(messages(), (std::vector<std::string>{"first", "Receive heartbeat(3)",
                                                    "Receive heartbeat"}));
}

TEST_F(DebugLogWriterTest, LinesTheFileRefusedAreToldWhenItTakesLinesAgain) {
    start_with_log("");
    debug_log_start_writer();
    // Removing the folder makes the writer's writes fail, so these three lines are lost.
    std::filesystem::remove_all(paths_.dir);
    for (int i = 0; i < 3; ++i) _debug("utils", "f", 7, "lost %d\n", i);
    ASSERT_TRUE(debug_log_flush(10000));
    std::filesystem::create_directories(paths_.dir);
    _debug("utils", "f", 8, "back\n");
    // The lost lines are absent, and the first write after the folder returns is preceded by the
    // count line.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"log back, 3 lines dropped meanwhile", "back"}));
}

}  // namespace
