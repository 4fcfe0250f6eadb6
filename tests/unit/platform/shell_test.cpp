// The real shell seam: what a command starts with, and the statuses it hands
// back as system() and popen() would.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_sweep.h"
#include "shell.h"

namespace {

// Descriptors opened without close-on-exec, as a library's sockets are: a
// pipe, a socket and one far up the table.
struct HeldDescriptors {
    HeldDescriptors() {
        EXPECT_EQ(pipe(fds), 0);
        fds[2] = socket(AF_UNIX, SOCK_STREAM, 0);
        fds[3] = dup2(fds[0], 200);
        for (int fd : fds) EXPECT_GE(fd, 3);
    }
    ~HeldDescriptors() {
        for (int fd : fds) close(fd);
    }
    int fds[4] = {-1, -1, -1, -1};
};

// Exits with the lowest descriptor above 2 the shell holds, 0 when none.
const std::string kLowestAbove2 =
    "n=3; while [ $n -lt 256 ]; do [ -e /proc/$$/fd/$n ] && exit $n; n=$((n+1)); done";

TEST(RealShell, ACommandRunStartsWithOnlyTheStandardDescriptors) {
    HeldDescriptors held;
    int status = plat::shell_run(kLowestAbove2.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "descriptor left open";
}

TEST(RealShell, ACommandReadStartsWithOnlyTheStandardDescriptorsItsStdoutThePipe) {
    HeldDescriptors held;
    int status = -1;
    std::string cmd = "[ -p /proc/$$/fd/1 ] || exit 1; echo out; " + kLowestAbove2;
    EXPECT_EQ(plat::shell_read(cmd.c_str(), 64, &status), "out\n");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: stdout not a pipe; else the descriptor left open";
}

TEST(RealShell, StatusesAreTheCommandsWaitStatus) {
    const struct {
        const char *command;
        int exit_code;  // -1: killed
        int signal;
    } cases[] = {
        {"exit 3", 3, 0},
        {"kill -KILL $$", -1, SIGKILL},
        {"/nonexistent/command 2>/dev/null", 127, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        int read_status = -2;
        plat::shell_read(c.command, 16, &read_status);
        for (int status : {plat::shell_run(c.command), read_status}) {
            if (c.exit_code >= 0) {
                ASSERT_TRUE(WIFEXITED(status)) << status;
                EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
            } else {
                ASSERT_TRUE(WIFSIGNALED(status)) << status;
                EXPECT_EQ(WTERMSIG(status), c.signal);
            }
        }
    }
}

TEST(RealShell, ReadKeepsTheFirstBytesAndDrainsTheRest) {
    int status = -1;
    EXPECT_EQ(plat::shell_read("printf abcdef", 3, &status), "abc");
    EXPECT_EQ(status, 0);
    // Far more than a pipe holds: the command must not block or die of
    // SIGPIPE once the limit is reached.
    EXPECT_EQ(plat::shell_read("head -c 1000000 /dev/zero", 4, &status).size(), 4u);
    EXPECT_EQ(status, 0);
}

volatile sig_atomic_t interrupts = 0;

// As with system(), the caller ignores SIGINT while the command runs, the
// command itself does not, and the caller's handler is back afterwards.
TEST(RealShell, RunLeavesInterruptsToTheCommand) {
    struct sigaction count {}, before {};
    count.sa_handler = [](int) { interrupts = interrupts + 1; };
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &count, &before), 0);
    interrupts = 0;

    EXPECT_EQ(plat::shell_run("kill -INT $PPID"), 0);
    EXPECT_EQ(interrupts, 0);
    int status = plat::shell_run("kill -INT $$");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    raise(SIGINT);
    EXPECT_EQ(interrupts, 1);

    sigaction(SIGINT, &before, nullptr);
}

// Commands overlap on the station and main threads: the last one to end
// puts the caller's SIGINT handler back, not the SIG_IGN of another.
TEST(RealShell, OverlappingRunsLeaveTheCallersHandlerInPlace) {
    struct sigaction count {}, before {}, after {};
    count.sa_handler = [](int) { interrupts = interrupts + 1; };
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &count, &before), 0);

    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (plat::shell_run("exit 0") != 0) ++failed;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failed, 0);
    sigaction(SIGINT, &before, &after);
    EXPECT_EQ(after.sa_handler, count.sa_handler);
}

// The agents ignore SIGPIPE (and SIGINT, SIGQUIT while a command runs);
// their commands start as from a plain shell: nothing ignored that the
// agent ignores, nothing blocked. Both ways of starting one.
TEST(RealShell, ACommandStartsWithDefaultSignalsAndNoneBlocked) {
    struct sigaction ignore {}, pipe_before {}, hup_before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &pipe_before), 0);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &hup_before), 0);
    sigset_t usr1, mask_before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &mask_before), 0);

    // The SigIgn and SigBlk (hex masks) of the command itself, as the shell
    // started it: read from its own /proc entry, not the shell's, which may
    // be caught in the middle of starting it.
    const std::string kShow = "sed -n 's/^Sig\\(Ign\\|Blk\\):\\t*//p' /proc/self/status";
    char path[] = "/tmp/shell-signals-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    plat::shell_run((kShow + " > " + path).c_str());
    std::string by_run;
    {
        FILE *f = std::fopen(path, "r");
        ASSERT_NE(f, nullptr);
        char buf[256] = {0};
        by_run.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
        std::fclose(f);
    }
    unlink(path);
    const std::string by_read = plat::shell_read(kShow.c_str(), 256);

    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGHUP, &hup_before, nullptr);
    sigaction(SIGPIPE, &pipe_before, nullptr);

    for (const std::string &out : {by_run, by_read}) {
        unsigned long long ign = ~0ULL, blk = ~0ULL;
        ASSERT_EQ(std::sscanf(out.c_str(), "%llx %llx", &ign, &blk), 2) << out;
        EXPECT_EQ(ign & (1ULL << (SIGPIPE - 1)), 0u) << "SigIgn " << out;
        EXPECT_EQ(ign & (1ULL << (SIGHUP - 1)), 0u) << "SigIgn " << out;
        EXPECT_EQ(ign & (1ULL << (SIGINT - 1)), 0u) << "SigIgn " << out;
        EXPECT_EQ(blk, 0u) << "SigBlk " << out;
    }
}

// The lowest descriptor above 2 left open after `sweep` in a child that held
// several (0: none), or 254 when that way cannot be used here.
int lowest_left_after(bool (*sweep)()) {
    pid_t pid = fork();
    if (pid == 0) {
        HeldDescriptors held;
        if (!sweep()) _exit(254);
        for (int fd = 3; fd < 256; ++fd)
            if (fcntl(fd, F_GETFD) != -1) _exit(fd);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DescriptorSweep, EachWayClosesEverythingAboveStandardError) {
    const struct {
        const char *name;
        bool (*sweep)();
    } ways[] = {
        {"close_range", plat::sweep_by_range},
        {"/proc/self/fd", plat::sweep_by_listing},
        {"below the limit", [] {
             plat::sweep_below(plat::prepare_sweep().limit);
             return true;
         }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        int left = lowest_left_after(way.sweep);
        if (left == 254) continue;  // not on this kernel
        EXPECT_EQ(left, 0);
    }
}

}  // namespace
