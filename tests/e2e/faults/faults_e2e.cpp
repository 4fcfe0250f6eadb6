// Faults survived end to end: each agent, under its management system and
// with the fake Wi-Fi driver, keeps running (or ends asking to be restarted
// where that is its rule) through broker loss and hangs, a silent
// controller, hostile payloads, floods, a failing script and full or
// read-only file systems, comes back to its run state, and afterwards holds
// the threads and descriptors it held before and no more than 4 MiB more
// private memory. The figures are printed as "[figures] ...".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "mqtt_probe.h"
#include "rigs.h"
#include "station_events.h"
#include "wait_until.h"

namespace faults {
namespace {

// Growth of Private_Dirty over a scenario that still counts as "back where
// it was". The agents stay within about 300 kB after a warm-up, on an idle
// machine and on one loaded with busy loops; the bound is well above that
// and below what a kept copy per payload over the agents' 64 KiB bound
// (128 a round) would add.
constexpr long kMaxGrowthKb = 4 * 1024;

// Prints the figures and checks them against the baseline.
void expect_back(Rig &r, const std::string &scenario, const Figures &base) {
    Figures now;
    bool settled = r.settles_to(base, now);
    std::cout << "[figures] " << scenario << " " << r.name() << ": before " << describe(base)
              << "; after " << describe(now) << std::endl;
    EXPECT_TRUE(settled) << "threads and descriptors: before " << describe(base) << ", after "
                         << describe(now);
    EXPECT_LE(now.private_dirty_kb - base.private_dirty_kb, kMaxGrowthKb) << describe(now);
}

// A started rig in its run state, answering.
void bring_up(Rig &r) {
    r.start();
    ASSERT_TRUE(r.wait_runs(1)) << r.log();
    ASSERT_TRUE(r.answers()) << r.log();
}

class Faults : public ::testing::TestWithParam<std::string> {
  protected:
    std::unique_ptr<Rig> rig = make_rig(GetParam());
};

std::string agent_name(const ::testing::TestParamInfo<std::string> &info) {
    return info.param;
}

// Kills the broker in the run state and starts it again, `times` times,
// each time waiting for the agent to reach its run state again.
void restart_broker(Rig &r, int times) {
    for (int i = 0; i < times; ++i) {
        size_t runs = r.runs();
        r.broker.stop();
        r.broker.start();
        ASSERT_TRUE(r.wait_runs(runs + 1)) << "restart " << i << "\n" << r.log();
    }
}

TEST_P(Faults, BrokerKilledAndRestartedTwentyTimes) {
    Rig &r = *rig;
    ASSERT_NO_FATAL_FAILURE(bring_up(r));
    ASSERT_NO_FATAL_FAILURE(restart_broker(r, 1));  // warm-up
    ASSERT_TRUE(r.answers()) << r.log();
    Figures base = r.figures();
    ASSERT_NO_FATAL_FAILURE(restart_broker(r, 20));
    ASSERT_TRUE(r.answers()) << r.log();
    EXPECT_TRUE(r.running());
    expect_back(r, "broker restarted 20 times", base);
}

// A controller that sends something every half second besides its
// answers, for as long as it lives.
class Chatter {
  public:
    explicit Chatter(Rig &r)
        : thread_([this, &r] {
              sandbox::MqttProbe probe(r.broker.port(), "faults-chatter");
              for (int i = 0; !stop_; ++i) {
                  probe.publish(
                      r.inbound_topic(),
                      "{\"type\":\"noise\",\"sn\":\"" + kSn + "\",\"n\":" + std::to_string(i) + "}",
                      0);
                  std::this_thread::sleep_for(std::chrono::milliseconds(500));
              }
          }) {}
    ~Chatter() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each rejoin must get through although the controller's other messages
// keep coming between its answers and the agent's next look at them.
TEST_P(Faults, BrokerRestartedUnderAChattyController) {
    Rig &r = *rig;
    ASSERT_NO_FATAL_FAILURE(bring_up(r));
    {
        Chatter chatter(r);
        ASSERT_NO_FATAL_FAILURE(restart_broker(r, 3));
    }
    ASSERT_TRUE(r.answers()) << r.log();
    EXPECT_TRUE(r.running());
}

// Freezes the broker until the agent has noticed (Fenwire: its heartbeats
// go unanswered and time out; ostrel: the library's keep-alive of 2 s),
// then thaws it and waits for the way back.
void freeze_broker(Rig &r) {
    std::string noticed = r.name() == "Fenwire" ? "\tHeartbeat timeout" : "disconnect";
    size_t seen = count_lines_with(r.log(), noticed), runs = r.runs();
    r.broker.freeze();
    bool noticed_it = sandbox::wait_until(
        [&] { return count_lines_with(r.log(), noticed) > seen; }, 30000);
    r.broker.thaw();
    ASSERT_TRUE(noticed_it) << r.log();
    ASSERT_TRUE(r.wait_runs(runs + 1, 60000)) << r.log();
    ASSERT_TRUE(r.answers()) << r.log();
}

TEST_P(Faults, BrokerFrozenLongerThanTheKeepAliveAndThawed) {
    Rig &r = *rig;
    ASSERT_NO_FATAL_FAILURE(bring_up(r));
    ASSERT_NO_FATAL_FAILURE(freeze_broker(r));  // warm-up
    Figures base = r.figures();
    ASSERT_NO_FATAL_FAILURE(freeze_broker(r));
    EXPECT_TRUE(r.running());
    expect_back(r, "broker frozen", base);
}

// Fenwire: the controller stops answering heartbeats until the agent gives
// up and joins again. ostrel: the cloud is gone for a while; the agent's
// session stays, and requests are answered once the cloud is back.
void silence_controller(Rig &r) {
    if (r.name() == "Fenwire") {
        size_t timeouts = count_lines_with(r.log(), "\tHeartbeat timeout");
        r.silence(true);
        bool timed_out = sandbox::wait_until(
            [&] { return count_lines_with(r.log(), "\tHeartbeat timeout") > timeouts; }, 30000);
        size_t runs = r.runs();
        r.silence(false);
        ASSERT_TRUE(timed_out) << r.log();
        ASSERT_TRUE(r.wait_runs(runs + 1)) << r.log();
    } else {
        size_t heartbeats = count_lines_with(r.log(), "\"type\":\"heartbeat\"");
        r.silence(true);
        // Heartbeats go out meanwhile (every 2 s), heard by nobody.
        bool sent = sandbox::wait_until(
            [&] { return count_lines_with(r.log(), "\"type\":\"heartbeat\"") >= heartbeats + 2; },
            15000);
        r.silence(false);
        ASSERT_TRUE(sent) << r.log();
    }
    ASSERT_TRUE(r.answers()) << r.log();
}

TEST_P(Faults, ControllerSilentAndBack) {
    Rig &r = *rig;
    ASSERT_NO_FATAL_FAILURE(bring_up(r));
    ASSERT_NO_FATAL_FAILURE(silence_controller(r));  // warm-up
    Figures base = r.figures();
    ASSERT_NO_FATAL_FAILURE(silence_controller(r));
    EXPECT_TRUE(r.running());
    expect_back(r, "controller silent", base);
}

// Payloads one byte over the agents' own bound: the broker passes them (its
// max_packet_size is twice that), the agents must drop them. Larger ones
// the broker refuses itself (oversize_e2e.cpp).
constexpr size_t kOverBound = 64 * 1024 + 1;
constexpr int kOverBoundARound = 128;
// Both agents: "message of N bytes dropped, more than 65536".
const std::string kDropped = "message of 65537 bytes dropped, more than 65536";

// Random bytes of random lengths (with zero bytes) and payloads over the
// agents' bound on the agent's own topic.
void publish_noise(Rig &r, std::mt19937 &rng) {
    sandbox::MqttProbe probe(r.broker.port(), "faults-noise");
    for (int i = 0; i < 16; ++i) {
        std::string bytes(std::uniform_int_distribution<size_t>(1, 4096)(rng), '\0');
        for (auto &c : bytes) c = static_cast<char>(rng());
        probe.publish(r.inbound_topic(), bytes, 0);
    }
    const std::string over(kOverBound, 'x');
    for (int i = 0; i < kOverBoundARound; ++i) probe.publish(r.inbound_topic(), over, 0);
}

// One round of noise, heard: most of its payloads over the bound dropped by
// the agent (the broker may itself drop a QoS 0 message of the burst) and a
// request answered after them.
void noise_round(Rig &r, std::mt19937 &rng) {
    const size_t dropped = count_lines_with(r.log(), kDropped);
    publish_noise(r, rng);
    ASSERT_TRUE(sandbox::wait_until([&] {
        return count_lines_with(r.log(), kDropped) >= dropped + kOverBoundARound * 7 / 8;
    })) << r.log();
    ASSERT_TRUE(r.answers(60000)) << r.log();
}

TEST_P(Faults, RandomBytesAndPayloadsJustOverItsBoundOnItsTopic) {
    Rig &r = *rig;
    ASSERT_NO_FATAL_FAILURE(bring_up(r));
    std::mt19937 rng(1234);
    // Warm-up, twice: the allocator settles on the reads over the bound.
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(noise_round(r, rng));
    Figures base = r.figures();
    ASSERT_NO_FATAL_FAILURE(noise_round(r, rng));
    EXPECT_TRUE(r.running());
    expect_back(r, "random and 64 KiB + 1 payloads", base);
}

std::string mac_of(uint32_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", (n >> 16) & 0xFF, (n >> 8) & 0xFF,
                  n & 0xFF);
    return text;
}

// `events` joins of as many stations (the agent's list holds 128, the rest
// is dropped), sent as fast as the agent takes them, and `messages` inbound
// messages of a type no one handles; then the first 128 stations leave. The
// agent is back to normal when a new station's join is reported and a
// request is answered.
void flood(Rig &r, int events, int messages, uint32_t marker) {
    sandbox::EventSender wifi(r.wifi_dir());
    const size_t runs = r.runs();
    int delivered = 0;
    // The first 128 fill the agent's list, the rest find it full; while the
    // agent is busy a further event is lost after 2 ms.
    for (int i = 0; i < events; ++i) delivered += wifi.send(true, i, i < 128 ? 1000 : 2);
    {
        sandbox::MqttProbe probe(r.broker.port(), "faults-flood");
        for (int i = 0; i < messages; ++i)
            probe.publish(r.inbound_topic(),
                          "{\"type\":\"noise\",\"sn\":\"" + kSn + "\",\"n\":" + std::to_string(i) +
                              "}",
                          0);
    }
    for (int i = 0; i < 128; ++i) wifi.send(false, i);
    std::cout << "[flood] " << r.name() << ": " << delivered << " of " << events
              << " station events taken, " << messages << " messages" << std::endl;
    std::string last_leave = mac_of(127);
    // Fenwire: the leaves must be reported before a new station fits, unless
    // the flood delayed the heartbeat answers into a timeout: the reset that
    // follows clears the list, and the leaves go unreported.
    if (r.name() == "Fenwire") {
        ASSERT_TRUE(sandbox::wait_until(
            [&] { return has(r.log(), "sta offline mac:" + last_leave) || r.runs() > runs; },
            60000))
            << r.log().substr(r.log().size() > 20000 ? r.log().size() - 20000 : 0);
    }
    ASSERT_TRUE(sandbox::wait_until(
        [&] {
            wifi.send(true, marker);
            return r.station_reports(mac_of(marker)) > 0;
        },
        90000))
        << r.log().substr(r.log().size() > 20000 ? r.log().size() - 20000 : 0);
    wifi.send(false, marker);
    ASSERT_TRUE(r.answers(60000)) << r.log();
}

TEST_P(Faults, FloodOfStationEventsAndInboundMessages) {
    Rig &r = *rig;
    ASSERT_NO_FATAL_FAILURE(bring_up(r));
    ASSERT_TRUE(sandbox::wait_until([&] { return r.box.exists(r.wifi_rel + "/events.sock"); }));
    ASSERT_NO_FATAL_FAILURE(flood(r, 1000, 100, 0xF00001));  // warm-up: the same peaks
    Figures base = r.figures();
    ASSERT_NO_FATAL_FAILURE(flood(r, 10000, 1000, 0xF00002));
    EXPECT_TRUE(r.running());
    expect_back(r, "flood of 10000 events and 1000 messages", base);
}

// A script over the sample one: while /tmp/faulty exists, every function the
// sample defines misbehaves in the given way; the settings stay.
std::string faulty_script(const std::string &agent, const std::string &mode) {
    return "local mode = '" + mode + "'\n" + R"(
local before = {}
for k in pairs(_G) do before[k] = true end
dofile("/usr/lib/lua/sample.lua")
local huge = string.rep("x", 1024 * 1024)
local calls = 0
local function faulty()
    local f = io.open("/tmp/faulty")
    if not f then return false end
    f:close()
    calls = calls + 1  -- what the test waits for, since a wrong type may pass silently
    f = io.open("/tmp/faulty.calls", "w")
    if f then f:write(calls) f:close() end
    return true
end
for name, fn in pairs(_G) do
    if not before[name] and type(fn) == "function" then
        _G[name] = function(...)
            if not faulty() then return fn(...) end
            if mode == "raise" then error("faulty " .. name) end
            if mode == "types" then return {}, true, print, {1} end
            return huge, huge, huge, huge
        end
    end
end
)" + "-- " + agent + "\n";
}

// One spell of a faulty script: 8 faulty calls (and, for raising functions,
// "error" lines), then the
// script is sound again and the agent must answer.
void faulty_spell(Rig &r, bool errors_expected) {
    size_t errors = count_lines_with(r.log(), "error");
    r.box.write("tmp/faulty.calls", "0");
    r.box.write("tmp/faulty", "");
    bool called = sandbox::wait_until(
        [&] {
            r.answers(500);  // a request, so the message path meets the fault too
            return std::atoi(r.box.read("tmp/faulty.calls").c_str()) >= 8;
        },
        40000);
    unlink(r.box.host("tmp/faulty").c_str());
    ASSERT_TRUE(called) << r.log();
    if (errors_expected) {
        EXPECT_GT(count_lines_with(r.log(), "error"), errors) << r.log();
    }
    ASSERT_TRUE(r.answers(90000)) << r.log();
}

TEST_P(Faults, ScriptsThatRaiseReturnWrongTypesOrHugeStrings) {
    const std::string agent = GetParam();
    for (const char *mode : {"raise", "types", "huge"}) {
        SCOPED_TRACE(mode);
        auto r = make_rig(agent);
        r->box.write("faulty.lua", faulty_script(agent, mode));
        r->script = r->box.host("faulty.lua");
        std::string lower = agent == "Fenwire" ? "Fenwire" : "ostrel";
        r->box.bind(APM_SOURCE_DIR "/examples/lua/" + lower + ".lua", "/usr/lib/lua/sample.lua");
        ASSERT_NO_FATAL_FAILURE(bring_up(*r));
        bool errors = std::string(mode) == "raise";
        ASSERT_NO_FATAL_FAILURE(faulty_spell(*r, errors));  // warm-up
        Figures base = r->figures();
        ASSERT_NO_FATAL_FAILURE(faulty_spell(*r, errors));
        EXPECT_TRUE(r->running());
        expect_back(*r, std::string("script ") + mode, base);
    }
}

// Writes into `path` (a host path) until the file system is full.
void fill(const std::string &path) {
    std::ofstream f(path, std::ios::binary);
    std::string chunk(4096, 'f');
    while (f.write(chunk.data(), chunk.size()) && f.flush()) {
    }
}

// A round of station churn, reported to the controller or cloud.
void station_round(Rig &r, uint32_t n) {
    sandbox::EventSender wifi(r.wifi_dir());
    ASSERT_TRUE(sandbox::wait_until(
        [&] {
            wifi.send(true, n);
            return r.station_reports(mac_of(n)) > 0;
        },
        30000))
        << r.log();
    wifi.send(false, n);
    ASSERT_TRUE(r.answers()) << r.log();
}

struct FileFault {
    const char *name;
    bool fenwire_only;
    std::function<void(Rig &)> before_start;  // sandbox set-up
    std::function<void(Rig &)> in_run;        // once the agent runs
    const char *line;                         // a line the agent must print, or ""
};

TEST_P(Faults, FullOrReadOnlyFileSystemsKeepItRunningAndReporting) {
    const FileFault cases[] = {
        {"/var/log read-only", true, [](Rig &r) { r.box.read_only("/var/log"); },
         [](Rig &) {}, ""},
        {"/var/log full", true, [](Rig &r) { r.box.tmpfs("/var/log", "64k"); },
         [](Rig &r) { fill(r.inside("/var/log/filler")); }, ""},
        {"/tmp full", false,
         [](Rig &r) {
             r.wifi_rel = "var/fakewifi";
             r.box.tmpfs("/tmp", "1m");
         },
         [](Rig &r) { fill(r.inside("/tmp/filler")); }, ""},
        {"/tmp/sta_mac_ip read-only", false,
         [](Rig &r) {
             r.box.write("tmp/sta_mac_ip", "");
             r.box.read_only("/tmp/sta_mac_ip");
         },
         [](Rig &) {}, "save sta mac ip error"},
    };
    const std::string agent = GetParam();
    for (const auto &c : cases) {
        if (c.fenwire_only && agent != "Fenwire") continue;
        SCOPED_TRACE(c.name);
        auto r = make_rig(agent);
        c.before_start(*r);
        r->start();
        bool read_only_log = std::string(c.name) == "/var/log read-only";
        if (!read_only_log) {
            ASSERT_TRUE(r->wait_runs(1)) << r->log();
        }
        ASSERT_TRUE(r->answers()) << r->log();
        ASSERT_TRUE(sandbox::wait_until(
            [&] { return access(r->inside("/" + r->wifi_rel + "/events.sock").c_str(), F_OK) == 0; }));
        c.in_run(*r);
        ASSERT_NO_FATAL_FAILURE(station_round(*r, 0xE00001));  // warm-up
        Figures base = r->figures();
        for (uint32_t n = 0xE00002; n < 0xE00005; ++n)
            ASSERT_NO_FATAL_FAILURE(station_round(*r, n));
        if (*c.line) {
            EXPECT_TRUE(has(r->log(), c.line)) << r->log();
        }
        EXPECT_TRUE(r->running());
        expect_back(*r, c.name, base);
    }
}

// The files left in the writable parts of the agent's root (/tmp and /var;
// everything else is the host's) after provisioning, station churn, requests
// and a broker restart, leaving out the fake driver's folder and what the
// stand-ins of the firmware's LED and recovery scripts record.
std::set<std::string> written_files(Rig &r) {
    std::set<std::string> found;
    for (const char *top : {"tmp", "var"}) {
        std::string root = r.box.host(top);
        for (auto &e : std::filesystem::recursive_directory_iterator(root)) {
            std::string rel = std::string(top) + e.path().string().substr(root.size());
            if (rel.rfind(r.wifi_rel, 0) == 0 || e.is_directory()) continue;
            if (rel == "tmp/iface_led.log" || rel == "tmp/disconnect.log") continue;
            found.insert(rel);
        }
    }
    return found;
}

TEST_P(Faults, WritesOnlyTheFilesItNames) {
    Rig &r = *rig;
    ASSERT_NO_FATAL_FAILURE(bring_up(r));
    ASSERT_TRUE(sandbox::wait_until([&] { return r.box.exists(r.wifi_rel + "/events.sock"); }));
    for (uint32_t n = 0xC00001; n < 0xC00004; ++n) ASSERT_NO_FATAL_FAILURE(station_round(r, n));
    ASSERT_NO_FATAL_FAILURE(restart_broker(r, 1));
    ASSERT_TRUE(r.answers()) << r.log();
    const std::set<std::string> allowed =
        r.name() == "Fenwire"
            ? std::set<std::string>{"tmp/sta_mac_ip", "tmp/flag", "var/run/mqtt_debug_enable",
                                    "var/log/mqttlog.new", "var/log/mqttlog.old"}
            : std::set<std::string>{"tmp/sta_mac_ip"};
    for (const auto &f : written_files(r)) EXPECT_TRUE(allowed.count(f)) << f;
    EXPECT_TRUE(r.box.exists("tmp/sta_mac_ip"));
}

INSTANTIATE_TEST_SUITE_P(BothAgents, Faults, ::testing::Values("Fenwire", "ostrel"),
                         agent_name);

}  // namespace
}  // namespace faults
