// A log that stops taking lines, for each agent in its run state under its
// simulator: ostrel's standard output is a pipe whose reader stops reading
// (a log daemon that stalls, as an AP's init system pipes the agent to it);
// Fenwire's log rotation finds a FIFO whose reader stopped where its copy
// goes: it refuses it (a file in /var/log is written only when it is a plain
// file) and its writer is never held. Requests keep the agent logging all
// the while. For STALL_SECONDS (default 60) the agent must keep its
// heartbeats and answer requests; then ostrel's output flows again and one
// line counts the lines dropped meanwhile. (Fenwire's writer held by a slow
// file system is shown by its unit tests, with the rotation held by a hook.)
//
// Each case prints "[log-stall] AGENT stall=Ns heartbeats=N answered=A/B
// held=N bytes dropped=N".
//
// Also: an agent whose standard output is a pipe with no reader at all
// (`ostrel | true` once `true` has ended) runs and connects.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "rigs.h"
#include "station_events.h"
#include "wait_until.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kDroppedLine = " lines dropped meanwhile";
// What keeps the agent logging: station churn (a tick is a join and a
// leave), and for ostrel requests. Fenwire takes one message a second, and
// a request stands in for its heartbeat, so its requests are only the
// checks and its churn is the faster, enough to fill its queue well
// within 60 s.
constexpr int kFenwireChurnPerSecond = 10;
constexpr int kOstrelChurnPerSecond = 5;
constexpr int kRequestsPerSecond = 10;
constexpr int kCheckEvery = 10;  // seconds between heartbeat and answer checks

int stall_seconds() {
    const char *v = std::getenv("STALL_SECONDS");
    int s = v ? std::atoi(v) : 0;
    return s > 0 ? s : 60;
}

std::string tail(const std::string &text, size_t n = 6000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

// Bytes waiting in a pipe or FIFO.
int pending_bytes(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The log daemon: copies a pipe into a file of the sandbox while it reads.
class LogReader {
  public:
    LogReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
        thread_ = std::thread([this] { run(); });
    }
    ~LogReader() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    void reading(bool on) { reading_ = on; }
    int fd() const { return fd_; }

  private:
    void run() {
        std::ofstream out(path_, std::ios::app | std::ios::binary);
        char buf[4096];
        while (!stop_) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (!reading_ || poll(&pfd, 1, 100) != 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            ssize_t got = read(fd_, buf, sizeof buf);
            if (got <= 0) continue;
            out.write(buf, got);
            out.flush();
        }
    }
    int fd_;
    std::string path_;
    std::atomic<bool> reading_{true}, stop_{false};
    std::thread thread_;
};

// The log held up: ostrel's pipe is not read; Fenwire's log is at its
// limit and its copy goes into a FIFO nobody reads.
class Stall {
  public:
    virtual ~Stall() = default;
    virtual void begin() = 0;
    // Bytes the held writer has put out and nobody took.
    virtual int held() = 0;
    virtual void end() = 0;
};

class PipeStall : public Stall {
  public:
    explicit PipeStall(LogReader &reader) : reader_(reader) {}
    void begin() override { reader_.reading(false); }
    int held() override { return pending_bytes(reader_.fd()); }
    void end() override { reader_.reading(true); }

  private:
    LogReader &reader_;
};

class RotationStall : public Stall {
  public:
    explicit RotationStall(Rig &r) : r_(r) {}
    ~RotationStall() override {
        if (fifo_ >= 0) close(fifo_);
    }
    void begin() override {
        const std::string old = r_.box.host("var/log/mqttlog.old");
        unlink(old.c_str());
        ASSERT_EQ(mkfifo(old.c_str(), 0644), 0);
        fifo_ = open(old.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo_, 0);
        std::ofstream log(r_.box.host("var/log/mqttlog.new"), std::ios::app);
        const std::string filler(127, 'f');
        for (int i = 0; i < 4096; ++i) log << filler << '\n';  // 512 KiB: the next line rotates
    }
    int held() override { return pending_bytes(fifo_); }
    // The reader comes back: the copy runs to its end, and the next
    // rotation finds a plain file again.
    void end() override {
        char buf[65536];
        bool copied = sandbox::wait_until(
            [&] {
                ssize_t got;
                while ((got = read(fifo_, buf, sizeof buf)) > 0) {
                }
                return got == 0;
            },
            60000);
        EXPECT_TRUE(copied) << "the copy into the FIFO did not end";
        close(fifo_);
        fifo_ = -1;
        unlink(r_.box.host("var/log/mqttlog.old").c_str());
    }

  private:
    Rig &r_;
    int fifo_ = -1;
};

struct StallFigures {
    size_t heartbeats = 0;
    int silent_windows = 0;  // check periods without a heartbeat
    int asked = 0, answered = 0;
    int held = -1;
    unsigned long dropped = 0;
    std::string dropped_line;
};

// Station churn: the next of 64 stations joins and, with 8 associated,
// the oldest leaves.
class Churn {
  public:
    explicit Churn(Rig &r) : wifi_(r.wifi_dir()) {}
    void tick() {
        wifi_.send(true, 0xC00000 + n_ % 64, 100);
        if (n_ >= 8) wifi_.send(false, 0xC00000 + (n_ - 8) % 64, 100);
        ++n_;
    }

  private:
    sandbox::EventSender wifi_;
    unsigned n_ = 0;
};

// One second of logging: churn, and for ostrel requests, none of them an
// update.
void send_traffic(Rig &r, Churn &churn, unsigned &n) {
    const bool ostrel = r.name() == "ostrel";
    for (int i = 0; i < (ostrel ? kOstrelChurnPerSecond : kFenwireChurnPerSecond); ++i)
        churn.tick();
    if (!ostrel) return;
    for (int i = 0; i < kRequestsPerSecond; ++i) {
        if (n % 5 == 3) ++n;
        r.send_request(n++);
    }
}

void run_stall(Rig &r, Stall &stall, int seconds, StallFigures &f) {
    const size_t before = r.heartbeats();
    size_t last = before;
    unsigned n = 0;
    ASSERT_TRUE(sandbox::wait_until([&] { return r.box.exists(r.wifi_rel + "/events.sock"); }));
    Churn churn(r);
    ASSERT_NO_FATAL_FAILURE(stall.begin());
    const auto begin = Clock::now();
    for (int tick = 1; tick <= seconds; ++tick) {
        send_traffic(r, churn, n);
        if (tick % kCheckEvery == 0 || tick == seconds) {
            ++f.asked;
            if (r.answers(kCheckEvery * 1000)) ++f.answered;
            const size_t now = r.heartbeats();
            if (now == last) ++f.silent_windows;
            last = now;
        }
        std::this_thread::sleep_until(begin + std::chrono::seconds(tick));
    }
    f.heartbeats = r.heartbeats() - before;
    f.held = stall.held();
    stall.end();
}

// The last count line of the log, and its number.
bool read_dropped(const std::string &log, StallFigures &f) {
    size_t at = log.rfind(kDroppedLine);
    if (at == std::string::npos) return false;
    size_t start = log.rfind('\n', at);
    f.dropped_line = log.substr(start == std::string::npos ? 0 : start + 1,
                                at + kDroppedLine.size() - (start == std::string::npos ? 0 : start + 1));
    size_t back = f.dropped_line.rfind("log back, ");
    return back != std::string::npos &&
           std::sscanf(f.dropped_line.c_str() + back, "log back, %lu", &f.dropped) == 1;
}

class LogStall : public ::testing::TestWithParam<std::string> {};

TEST_P(LogStall, TheAgentKeepsItsHeartbeatsAndAnswersAndCountsWhatItDropped) {
    const int seconds = stall_seconds();
    auto rig = make_rig(GetParam());
    Rig &r = *rig;
    std::unique_ptr<LogReader> reader;
    std::unique_ptr<Stall> stall;
    if (GetParam() == "ostrel") {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        r.stdout_fd = ends[1];
        reader = std::make_unique<LogReader>(ends[0], r.box.host("stdout"));
        r.start();
        close(ends[1]);
        stall = std::make_unique<PipeStall>(*reader);
    } else {
        r.start();
        stall = std::make_unique<RotationStall>(r);
    }
    ASSERT_TRUE(r.wait_runs(1)) << tail(r.log());
    ASSERT_TRUE(r.answers()) << tail(r.log());

    StallFigures f;
    ASSERT_NO_FATAL_FAILURE(run_stall(r, *stall, seconds, f));
    const bool told = GetParam() == "ostrel" &&
                      sandbox::wait_until([&] { return read_dropped(r.log(), f); }, 60000);
    const bool answers_after = r.answers();

    std::cout << "[log-stall] " << GetParam() << " stall=" << seconds
              << "s heartbeats=" << f.heartbeats << " silent_windows=" << f.silent_windows
              << " answered=" << f.answered << "/" << f.asked << " held=" << f.held
              << " bytes dropped=" << f.dropped << " line='" << f.dropped_line << "'"
              << std::endl;

    EXPECT_TRUE(r.running());
    EXPECT_EQ(f.silent_windows, 0);
    EXPECT_EQ(f.answered, f.asked);
    EXPECT_TRUE(answers_after) << tail(r.log());
    if (GetParam() == "ostrel") {
        EXPECT_GT(f.held, 0) << "the output was never held up";
        EXPECT_TRUE(told) << tail(r.log());
        EXPECT_GT(f.dropped, 0u);
    } else {
        EXPECT_EQ(f.held, 0) << "the log was copied into the FIFO";
        EXPECT_NE(r.log().find("log not copied aside: /var/log/mqttlog.old refused: a FIFO"),
                  std::string::npos)
            << tail(r.log());
    }
}

INSTANTIATE_TEST_SUITE_P(BothAgents, LogStall, ::testing::Values("Fenwire", "ostrel"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

// `ostrel 1 | true`: standard output is a pipe whose reader is gone before
// the agent prints its first line (ostrel's is the reboot flag's).
class ClosedOutput : public ::testing::TestWithParam<std::string> {};

TEST_P(ClosedOutput, TheAgentRunsAndConnects) {
    auto rig = make_rig(GetParam());
    Rig &r = *rig;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    r.stdout_fd = ends[1];
    if (GetParam() == "ostrel") r.args = {"1"};
    r.start();
    close(ends[1]);
    EXPECT_TRUE(r.answers()) << tail(r.log());
    EXPECT_TRUE(r.running()) << tail(r.log());
}

INSTANTIATE_TEST_SUITE_P(BothAgents, ClosedOutput, ::testing::Values("Fenwire", "ostrel"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
}  // namespace faults
