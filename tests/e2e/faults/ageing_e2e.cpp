// Months of an AP's life, compressed: both agents at once under station
// churn, requests of their controller or cloud and broker restarts, for
// AGEING_SECONDS (skipped when unset). Each agent's Private_Dirty, threads
// and descriptors are read every AGEING_READ_SECONDS and printed as
// "[ageing] AGENT t=..s private_dirty=..kB threads=.. fds=.. ..." (with the
// requests answered of those sent, those held back, heartbeats heard, the
// agent's "Heartbeat miss" lines (of its current log file), the join
// requests heard and the station events its full socket refused), then the least-squares slope of Private_Dirty over the
// first and the second hour.
// A run of two hours or more holds the second hour's slope to the noise of
// the reading (64 kB an hour); a shorter one only prints.
//   AGEING_CHURN            station events a second per agent (30)
//   AGEING_REQUESTS         requests a second per agent (1)
//   AGEING_RESTART_SECONDS  time between broker restarts (150)
//   AGEING_READ_SECONDS     time between readings (600)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rigs.h"
#include "station_events.h"
#include "wait_until.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

double setting(const char *name, double fallback) {
    const char *v = std::getenv(name);
    double d = v ? std::atof(v) : 0;
    return d > 0 ? d : fallback;
}

// Something done every `period` seconds from the start, late when the loop
// was held up, never twice for one period.
struct Every {
    Clock::duration period;
    Clock::time_point next;
    Every(double seconds, Clock::time_point start)
        : period(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(seconds))),
          next(start + period) {}
    bool due(Clock::time_point now) {
        if (now < next) return false;
        next += period;
        return true;
    }
};

struct Reading {
    // Seconds since the churn began at which the reading was due: it comes
    // a little later, and the hour's last one must still fall in its hour.
    double t;
    long private_dirty_kb;
};

// Least-squares slope of Private_Dirty over the readings with `from` <= t
// <= `to`, in kB an hour; false when fewer than two readings lie there.
bool slope_kb_per_hour(const std::vector<Reading> &rs, double from, double to, double &out) {
    double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
    for (const Reading &r : rs) {
        if (r.t < from || r.t > to) continue;
        const double t = r.t / 3600, y = static_cast<double>(r.private_dirty_kb);
        n += 1, st += t, sy += y, stt += t * t, sty += t * y;
    }
    const double d = n * stt - st * st;
    if (n < 2 || d <= 0) return false;
    out = (n * sty - st * sy) / d;
    return true;
}

std::string shown(bool has, double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f kB/h", v);
    return has ? text : "n/a";
}

// One agent's side of the run: its rig, its driver socket, what it was sent.
struct Aged {
    std::unique_ptr<Rig> rig;
    std::unique_ptr<sandbox::EventSender> wifi;
    std::vector<Reading> readings;
    unsigned long events = 0, lost_events = 0, requests = 0, held = 0;
    size_t replies_before = 0;  // the replies of the start's check
    // Fenwire goes back through join and configure after a lost link, and a
    // run message that comes in place of the join's or configure's answer
    // fails that step; so its controller, as a real one would, sends no
    // requests from a broker restart until the AP has asked for its
    // configuration again (a second more for the answer; two minutes at most).
    bool holding = false;
    size_t configs_at_restart = 0;
    Clock::time_point hold_end;

    void broker_restarted(Clock::time_point now) {
        rig->broker.stop();
        rig->broker.start();
        if (rig->name() != "Fenwire") return;
        holding = true;
        configs_at_restart = rig->heard("config");
        hold_end = now + std::chrono::minutes(2);
    }

    void request(Clock::time_point now) {
        if (holding && now < hold_end && rig->heard("config") > configs_at_restart) {
            hold_end = now;  // the next request goes
        } else if (holding && now >= hold_end) {
            holding = false;
        }
        if (holding) {
            ++held;
            return;
        }
        rig->send_request(static_cast<unsigned>(requests++));
    }

    // Replies to the run's requests, one per request: Fenwire acks every run
    // message; ostrel acks run and download requests and answers get,
    // upload and command with their own replies.
    size_t answers() const { return replies() - replies_before; }
    size_t replies() const {
        if (rig->name() == "Fenwire") return rig->heard("ack");
        return rig->heard("ack") + rig->heard("get_resp") + rig->heard("upload_resp") +
               rig->heard("command_resp");
    }

    // Joins of stations in turn, each leaving again eight joins later:
    // eight or nine associated at a time, 256 addresses in all. Sent
    // without waiting, so that an agent slower than the churn (ostrel takes
    // ten events a second) holds up neither the pace nor the other agent:
    // what its full socket refuses is lost, as a full netlink socket loses it.
    void churn() {
        const unsigned long j = events / 2;
        const bool join = events % 2 == 0;
        ++events;
        if (!join && j < 8) return;
        if (!wifi->send(join, 0xD10000 + (join ? j : j - 8) % 256, 0)) ++lost_events;
    }

    void read(double t) {
        Figures f = rig->figures();
        const long pd = steady_private_dirty_kb(rig->pid());
        readings.push_back({t, pd});
        const std::string log = rig->log();
        std::printf("[ageing] %s t=%.0fs private_dirty=%ldkB threads=%d fds=%d answers=%zu/%lu "
                    "held=%lu heartbeats=%zu heartbeat_misses=%zu joins=%zu lost_events=%lu/%lu\n",
                    rig->name().c_str(), t, pd, f.threads, f.fds, answers(), requests, held,
                    rig->heard("heartbeat"), count_lines_with(log, "Heartbeat miss"),
                    rig->heard("join"), lost_events, events);
        std::fflush(stdout);
    }
};

TEST(Ageing, BothAgentsKeepALevelFootprint) {
    const double seconds = setting("AGEING_SECONDS", 0);
    if (seconds <= 0) GTEST_SKIP() << "AGEING_SECONDS is not set";
    const double churn = setting("AGEING_CHURN", 30), request_rate = setting("AGEING_REQUESTS", 1);
    const double restart = setting("AGEING_RESTART_SECONDS", 150);
    const double read_every = setting("AGEING_READ_SECONDS", 600);

    Aged aged[2];
    aged[0].rig = make_rig("Fenwire");
    aged[1].rig = make_rig("ostrel");
    for (Aged &a : aged) a.rig->start();
    for (Aged &a : aged) {
        Rig &r = *a.rig;
        ASSERT_TRUE(r.wait_runs(1)) << r.log();
        ASSERT_TRUE(r.answers()) << r.log();
        ASSERT_TRUE(sandbox::wait_until([&] { return r.box.exists(r.wifi_rel + "/events.sock"); }));
        a.wifi = std::make_unique<sandbox::EventSender>(r.wifi_dir());
        a.replies_before = a.replies();
    }

    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds));
    for (Aged &a : aged) a.read(0);
    Every event(1 / churn, begin), request(1 / request_rate, begin), restarts(restart, begin),
        reading(read_every, begin);
    while (event.next <= end) {
        std::this_thread::sleep_until(event.next);
        const auto now = Clock::now();
        while (event.due(now))
            for (Aged &a : aged) a.churn();
        if (request.due(now))
            for (Aged &a : aged) a.request(now);
        if (restarts.due(now))
            for (Aged &a : aged) a.broker_restarted(now);
        for (Aged &a : aged) ASSERT_TRUE(a.rig->running()) << a.rig->log();
        const auto reading_at = reading.next;
        if (reading.due(now)) {
            const double t = std::chrono::duration<double>(reading_at - begin).count();
            for (Aged &a : aged) a.read(t);
        }
    }
    std::this_thread::sleep_until(end);
    if (reading.due(Clock::now()))
        for (Aged &a : aged) a.read(seconds);

    for (Aged &a : aged) {
        ASSERT_TRUE(a.rig->answers(60000)) << a.rig->log();
        double first = 0, second = 0;
        const bool has_first = slope_kb_per_hour(a.readings, 0, 3600, first);
        const bool has_second = slope_kb_per_hour(a.readings, 3600, 7200, second);
        std::printf("[ageing] %s slope: first hour %s, second hour %s\n",
                    a.rig->name().c_str(), shown(has_first, first).c_str(),
                    shown(has_second, second).c_str());
        std::fflush(stdout);
        if (seconds >= 7200) {
            ASSERT_TRUE(has_second);
            EXPECT_LE(second, 64) << a.rig->name();
        }
    }
}

}  // namespace
}  // namespace faults
