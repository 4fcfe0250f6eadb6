// The shipped Fenwire in a sandbox root with the sample script.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "acsim.h"
#include "broker.h"
#include "fd_record.h"
#include "mqtt_probe.h"
#include "other_user.h"
#include "sandbox.h"
#include "station_events.h"
#include "station_table.h"

namespace {

const std::string kSource = APM_SOURCE_DIR;

// A sandbox holding the sample script and the firmware stubs.
struct FenwireBox : sandbox::Sandbox {
    FenwireBox() {
        bind(kSource + "/examples/lua/Fenwire.lua", "/usr/lib/lua/Fenwire.lua");
        bind(kSource + "/sim/stubs/iface_led.sh", "/sbin/iface_led.sh");
    }
    std::string log() const { return read("var/log/mqttlog.new"); }
};

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

TEST(FenwireE2E, WithoutItsScriptItLogsTheErrorAndFails) {
    sandbox::Sandbox box;
    auto r = box.run({sandbox::bin("Fenwire")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(box.read("var/run/mqtt_debug_enable"), "1\n");
    EXPECT_TRUE(
        has(box.read("var/log/mqttlog.new"), "]\terror cannot open /usr/lib/lua/Fenwire.lua"));
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(FenwireE2E, WithTheControllerAbsentItCyclesSlowly) {
    FenwireBox box;
    box.env("FENWIRE_SN", "AB12");
    box.env("FENWIRE_AC_PORT", "1");  // nothing listens there
    auto r = box.run({sandbox::bin("Fenwire")}, "", 2);
    EXPECT_EQ(r.status, 128 + 9) << "the agent runs until stopped";
    std::string log = box.log();
    EXPECT_TRUE(has(log, "MQTT(")) << log;
    EXPECT_TRUE(has(log, "-[Fenwire +")) << log;
    EXPECT_TRUE(has(log, "\t------ Mqtt Start ------\n"));
    EXPECT_TRUE(has(log, "\tap enter discovery\n"));
    EXPECT_TRUE(has(log, "\tmqtt bind failed\n"));
    EXPECT_TRUE(has(log, "\tmqtt connect failed: connection refused\n"));
    EXPECT_TRUE(has(log, "\tno join response, next cycle in 1s\n"));
    EXPECT_LE(count(log, "\tap enter discovery\n"), 3u) << "cycles must not spin";
    EXPECT_TRUE(has(log, "\tSet join timeout = 10s\n"));
    EXPECT_TRUE(has(log, "\tac ip = 127.0.0.1, port = 1\n"));
    EXPECT_TRUE(has(log, "\tap enter reset\n"));
    EXPECT_TRUE(has(box.read("tmp/iface_led.log"), "5\n"));
}

TEST(FenwireE2E, ProvisionsAgainstTheControllerAndRejoinsAfterBrokerLoss) {
    sandbox::Broker broker;
    sim::AcSettings settings;
    settings.port = broker.port();
    sim::AcSim ac(settings);
    ac.start();
    FenwireBox box;
    box.env("FENWIRE_SN", "AB12");
    box.env("FENWIRE_AC_PORT", std::to_string(broker.port()));
    box.env("STUB_RECORD_FDS", "1");
    auto agent = box.start({sandbox::bin("Fenwire")});

    ASSERT_TRUE(sandbox::wait_until([&] { return has(box.log(), "\tget config response\n"); }))
        << box.log();
    EXPECT_TRUE(sandbox::wait_until([&] { return has(box.read("tmp/iface_led.log"), "6\n"); }));
    // The LED script, left running, holds none of the agent's sockets.
    ASSERT_TRUE(sandbox::wait_until(
        [&] { return has(box.read("tmp/iface_led.fds"), "iface_led.sh 6\n"); }));
    EXPECT_EQ(sandbox::inherited_descriptors(box.read("tmp/iface_led.fds")),
              std::vector<std::string>{});
    EXPECT_EQ(ac.count("AB12", "join"), 1u);
    EXPECT_EQ(ac.count("AB12", "config"), 1u);
    EXPECT_TRUE(has(box.log(), "\tget join response, goto config\n"));

    broker.stop();
    ASSERT_TRUE(sandbox::wait_until([&] {
        std::string log = box.log();
        size_t lost = log.find("\tmqtt disconnect ok\n");
        return lost != std::string::npos &&
               log.find("\tap enter discovery\n", lost) != std::string::npos;
    })) << box.log();
    std::string log = box.log();
    size_t lost = log.find("\tmqtt disconnect ok\n");
    size_t clean = log.find("\tmqtt clean\n", lost),
           close = log.find("\tmqtt close connect\n", lost),
           ok = log.find("\tmqtt clean ok\n", lost), reset = log.find("\tap enter reset\n", lost);
    EXPECT_TRUE(clean < close && close < ok && ok < reset && reset != std::string::npos) << log;

    broker.start();
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return count(box.log(), "\tget config response\n") == 2; }, 30000))
        << box.log();
    EXPECT_TRUE(agent->running());
}

// An agent provisioned by acsim over a real broker, in the run state.
struct RunningAgent {
    // `retained`: a message the broker keeps on the agent's topic before it
    // starts (an earlier session's, or anyone's); `join_result`: acsim's
    // answer to a join (0 accepts).
    explicit RunningAgent(std::map<std::string, std::string> env = {})
        : RunningAgent(std::move(env), "", 0) {}
    RunningAgent(std::map<std::string, std::string> env, const std::string &retained,
                 int join_result) {
        settings.port = broker.port();
        settings.join_result = join_result;
        ac = std::make_unique<sim::AcSim>(settings);
        ac->start();
        if (!retained.empty()) {
            planter = std::make_unique<sandbox::MqttProbe>(broker.port(), "planter");
            planter->subscribe("apsub/AB12");
            planter->publish("apsub/AB12", retained, 1, true);
            planter->wait_heard(1);
        }
        box.env("FENWIRE_SN", "AB12");
        box.env("FENWIRE_AC_PORT", std::to_string(broker.port()));
        box.env("FENWIRE_RIMELOAD", "/usr/sbin/rimeload");
        for (auto &kv : env) box.env(kv.first, kv.second);
        box.bind(sandbox::bin("rimeload"), "/usr/sbin/rimeload");
        box.bind(kSource + "/sim/stubs/sysupgrade", "/sbin/sysupgrade");
        agent = box.start({sandbox::bin("Fenwire")});
    }
    bool wait_log(const std::string &line, size_t times = 1, int timeout_ms = 15000) {
        return sandbox::wait_until([&] { return count(box.log(), "\t" + line + "\n") >= times; },
                                   timeout_ms);
    }
    sandbox::Broker broker;
    std::unique_ptr<sandbox::MqttProbe> planter;
    sim::AcSettings settings;
    std::unique_ptr<sim::AcSim> ac;
    FenwireBox box;
    std::unique_ptr<sandbox::Process> agent;
};

TEST(FenwireE2E, UnansweredHeartbeatsSendTheAgentBackToJoin) {
    RunningAgent a({{"FENWIRE_HEARTBEAT_TIMEOUT", "0"}, {"FENWIRE_HEARTBEAT_TIMES", "2"}});
    ASSERT_TRUE(a.wait_log("ap enter run")) << a.box.log();
    ASSERT_TRUE(sandbox::wait_until([&] { return a.ac->count("AB12", "heartbeat") >= 2; }));
    EXPECT_EQ(count(a.box.log(), "\tReceive heartbeat"), 1u) << "answers fold into one line";
    a.ac->set_answer_heartbeats(false);
    ASSERT_TRUE(a.wait_log("Heartbeat timeout")) << a.box.log();
    a.ac->set_answer_heartbeats(true);  // the controller is back for the new session
    EXPECT_TRUE(a.wait_log("get config response", 2)) << a.box.log();
    EXPECT_GE(a.ac->count("AB12", "join"), 2u);
    EXPECT_TRUE(has(a.box.log(), "\tHeartbeat miss 1\n"));
}

TEST(FenwireE2E, RunMessagesAreAnsweredWithReportsAndBackups) {
    RunningAgent a;
    ASSERT_TRUE(a.wait_log("ap enter run")) << a.box.log();
    ASSERT_TRUE(sandbox::wait_until([&] { return a.ac->count("AB12", "state") >= 1; }))
        << "configuration makes a state report due";
    a.ac->send_run("AB12", 0);
    EXPECT_TRUE(sandbox::wait_until([&] {
        return a.ac->count("AB12", "ack") == 1 && a.ac->count("AB12", "config_backup") == 1 &&
               a.ac->count("AB12", "state") == 2;
    })) << a.box.log();
    EXPECT_TRUE(a.wait_log("send config backup"));
}

// A run message the broker kept (retained) is the memory of an old request:
// it reaches the agent when it subscribes, and is neither acted on nor
// taken for the join response. A live run message is acted on.
TEST(FenwireE2E, ARetainedRunMessageIsNotActedOnALiveOneIs) {
    RunningAgent a({}, R"({"type":"run","sn":"AB12","id":77,"reset":0})", 0);
    ASSERT_TRUE(a.wait_log("ap enter run")) << a.box.log();
    EXPECT_EQ(count(a.box.log(), "\tretained message ignored\n"), 1u) << a.box.log();
    EXPECT_FALSE(has(a.box.log(), "APParseJoinResponseMessage error!")) << a.box.log();
    EXPECT_FALSE(has(a.box.log(), "Receive Message(")) << a.box.log();
    a.ac->send_run("AB12", 0);
    EXPECT_TRUE(sandbox::wait_until([&] {
        return a.ac->count("AB12", "ack") == 1 && a.ac->count("AB12", "config_backup") == 1;
    })) << a.box.log();
}

// A join response the broker kept is a stale answer (an earlier session's,
// or anyone's): a controller that refuses the join is not overruled by it.
TEST(FenwireE2E, ARetainedJoinResponseIsNotTakenForTheControllersAnswer) {
    RunningAgent a({{"FENWIRE_JOIN_TIMEOUT", "1"}}, R"({"type":"join_resp","sn":"AB12","result":0})",
                   1);
    ASSERT_TRUE(a.wait_log("ap wait join response timeout 1")) << a.box.log();
    EXPECT_FALSE(has(a.box.log(), "get join response")) << a.box.log();
    EXPECT_EQ(count(a.box.log(), "\tretained message ignored\n"), 1u) << a.box.log();
    a.ac->set_join_result(0);
    EXPECT_TRUE(a.wait_log("ap enter run", 1, 30000)) << a.box.log();
}

std::string last_of(const sim::AcSim &ac, const std::string &kind) {
    std::string last;
    for (auto &e : ac.events())
        if (e.kind == kind) last = e.payload;
    return last;
}

// /tmp is everyone's on the AP: another user may plant a valid image there,
// or write one at the path once the agent has checked its own. Only the
// image checked, the agent's own and writable by nobody else, is flashed,
// and it is the one the flash tool gets.
TEST(FenwireE2E, AnAcceptedUpdateIsCheckedFlashedAndEndsTheAgent) {
    RunningAgent a;
    ASSERT_TRUE(a.wait_log("ap enter run")) << a.box.log();
    ASSERT_EQ(chmod(a.box.host("tmp").c_str(), 01777), 0);  // as the AP's /tmp
    const std::string image = a.box.host("tmp/firmware.img");
    const std::string fwimage = "\"" + sandbox::bin("fwimage") + "\" -H V2.0 -n QM4471R ";
    ASSERT_EQ(std::system((fwimage + "-c -o " + image).c_str()), 0);
    a.ac->send_run("AB12", 4);  // a corrupt image: rimeload rejects and deletes it
    ASSERT_TRUE(sandbox::wait_until([&] { return a.ac->count("AB12", "update_ack") == 1; }));
    EXPECT_FALSE(a.box.exists("tmp/firmware.img"));
    EXPECT_TRUE(a.agent->running());

    // A valid image, planted by another user: rimeload passes it, the agent
    // does not flash it.
    const std::string good = a.box.host("good.img");
    ASSERT_EQ(std::system((fwimage + "-o " + good).c_str()), 0);
    ASSERT_TRUE(
        other_user::write_as_nobody(a.box.host("tmp"), "firmware.img", a.box.read("good.img")));
    a.ac->send_run("AB12", 4);
    ASSERT_TRUE(sandbox::wait_until([&] { return a.ac->count("AB12", "update_ack") == 2; }));
    EXPECT_TRUE(has(last_of(*a.ac, "update_ack"), "\"code\":2")) << last_of(*a.ac, "update_ack");
    EXPECT_TRUE(a.wait_log("firmware update refused: owned by uid 65534")) << a.box.log();
    EXPECT_TRUE(a.agent->running());
    EXPECT_FALSE(a.box.exists("tmp/sysupgrade.log"));
    std::remove(image.c_str());

    // The agent's own image: flashed. Once the agent has moved it, another
    // user writes a file of theirs at the free path during the sleeps.
    ASSERT_EQ(std::system(("cp " + good + " " + image).c_str()), 0);
    a.ac->send_run("AB12", 4);
    ASSERT_TRUE(a.wait_log("do update............")) << a.box.log();
    EXPECT_TRUE(other_user::write_as_nobody(a.box.host("tmp"), "firmware.img", "swapped\n"));
    EXPECT_EQ(a.agent->wait(20000), 1);
    EXPECT_EQ(a.ac->count("AB12", "update_ack"), 3u);
    EXPECT_TRUE(has(last_of(*a.ac, "update_ack"), "\"code\":0")) << last_of(*a.ac, "update_ack");
    EXPECT_TRUE(std::regex_match(a.box.read("tmp/sysupgrade.log"),
                                 std::regex("sysupgrade -n -F /tmp/\\.firmware\\.[A-Za-z0-9]{6}/"
                                            "firmware\\.img\n")))
        << a.box.read("tmp/sysupgrade.log");
    EXPECT_EQ(a.box.read("tmp/sysupgrade.img"), a.box.read("good.img")) << "the image checked";
    EXPECT_EQ(a.box.read("tmp/sysupgrade.stat"), "0 644 1\n");
    EXPECT_EQ(a.box.read("tmp/firmware.img"), "swapped\n") << "left where it was written";
}

// Runs the fake Wi-Fi driver's command against the agent's sandbox.
int wifi(const RunningAgent &a, const std::string &args) {
    std::string cmd = "\"" + sandbox::bin("fakewifi") + "\" -d \"" + a.box.host("tmp/fakewifi") +
                      "\" " + args + " >/dev/null";
    return std::system(cmd.c_str());
}

TEST(FenwireE2E, StationChurnOnBothRadiosIsReportedAndKeptInTheStationFile) {
    RunningAgent a({{"LD_PRELOAD", sandbox::lib("libfakewifi.so")},
                    {"FAKEWIFI_DIR", "/tmp/fakewifi"},
                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_TRUE(a.wait_log("ap enter run")) << a.box.log();
    ASSERT_TRUE(sandbox::wait_until([&] { return a.box.exists("tmp/fakewifi/events.sock"); }));
    auto online = [&](const std::string &mac) {
        for (auto &e : a.ac->events())
            if (e.kind == "state" && has(e.payload, "\"event\":\"online\"") && has(e.payload, mac))
                return true;
        return false;
    };
    ASSERT_EQ(wifi(a, "join 00:11:22:33:44:01 192.168.1.11 -r 1 -w 0 -n phone"), 0);
    ASSERT_EQ(wifi(a, "join 00:11:22:33:44:02 192.168.1.12 -r 2 -w 3 -n laptop"), 0);
    ASSERT_EQ(wifi(a, "join 00:11:22:33:44:03 192.168.1.13 -r 2 -w 1"), 0);
    ASSERT_TRUE(sandbox::wait_until([&] {
        return online("00:11:22:33:44:01") && online("00:11:22:33:44:02") &&
               online("00:11:22:33:44:03");
    })) << a.box.log();
    EXPECT_EQ(a.box.read("tmp/sta_mac_ip"),
              "R:1 W:0 mac:00:11:22:33:44:01 ip:192.168.1.11\n"
              "R:2 W:3 mac:00:11:22:33:44:02 ip:192.168.1.12\n"
              "R:2 W:1 mac:00:11:22:33:44:03 ip:192.168.1.13\n");

    ASSERT_EQ(wifi(a, "leave 00:11:22:33:44:02"), 0);
    ASSERT_EQ(wifi(a, "join 00:11:22:33:44:01 192.168.1.21 -r 1 -w 0"), 0);  // new address
    ASSERT_TRUE(sandbox::wait_until([&] {
        return a.wait_log("sta offline mac:00:11:22:33:44:02,ip:192.168.1.12, radioid:2", 1, 0) &&
               a.wait_log("sta online mac:00:11:22:33:44:01,ip:192.168.1.21, radioid:1", 1, 0);
    })) << a.box.log();
    EXPECT_EQ(a.box.read("tmp/sta_mac_ip"),
              "R:2 W:1 mac:00:11:22:33:44:03 ip:192.168.1.13\n"
              "R:1 W:0 mac:00:11:22:33:44:01 ip:192.168.1.21\n");
    EXPECT_TRUE(a.wait_log("        mac:00:11:22:33:44:03, radioId:2"));

    a.ac->send_run("AB12", 5);  // user information, with the samples taken meanwhile
    ASSERT_TRUE(sandbox::wait_until([&] { return a.ac->count("AB12", "user_info") == 1; }));
    for (auto &e : a.ac->events()) {
        if (e.kind == "user_info") {
            EXPECT_TRUE(has(e.payload, "00:11:22:33:44:03")) << e.payload;
        }
    }
}

// The controller's last word on each station it heard of, from the events
// of the state reports: true = online.
std::map<std::string, bool> last_word(const sim::AcSim &ac) {
    std::map<std::string, bool> online;
    for (auto &e : ac.events()) {
        if (!e.from_ap || e.kind != "state") continue;
        auto msg = nlohmann::json::parse(e.payload, nullptr, false);
        if (!msg.is_object() || !msg["events"].is_array()) continue;
        for (auto &ev : msg["events"])
            if (ev.is_object() && ev["mac"].is_string())
                online[ev["mac"].get<std::string>()] = ev["event"] == "online";
    }
    return online;
}

// A burst of joins and leaves through an event queue of 3 while the agent is
// held (its sandbox stopped, as a busy AP would be): the queue loses events,
// the agent hears of it and resyncs from the driver, and the station file and
// the controller's last word on each station come to the driver's. The agent
// takes an event in well under a millisecond, faster than the burst is sent,
// so it is held to lose events whatever the machine's speed.
TEST(FenwireE2E, StationEventsLostInABurstAreMadeGoodFromTheDriver) {
    RunningAgent a({{"LD_PRELOAD", sandbox::lib("libfakewifi.so")},
                    {"FAKEWIFI_DIR", "/tmp/fakewifi"},
                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_TRUE(a.wait_log("ap enter run")) << a.box.log();
    ASSERT_TRUE(sandbox::wait_until([&] { return a.box.exists("tmp/fakewifi/events.sock"); }));
    ASSERT_EQ(wifi(a, "queue 3"), 0);
    const std::string dir = a.box.host("tmp/fakewifi");
    ASSERT_EQ(kill(-a.agent->pid(), SIGSTOP), 0);
    const std::set<std::string> online = sandbox::station_burst(dir, 40, 110);
    ASSERT_EQ(kill(-a.agent->pid(), SIGCONT), 0);
    const std::multiset<std::string> want(online.begin(), online.end());
    const uint32_t lost = fakewifi::EventQueue(dir).lost();
    EXPECT_GT(lost, 0u);
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return sandbox::station_file_macs(a.box.read("tmp/sta_mac_ip")) == want; }, 60000))
        << a.box.read("tmp/sta_mac_ip") << a.box.log();
    EXPECT_TRUE(
        sandbox::wait_until([&] { return sandbox::says_online(last_word(*a.ac), online); }, 60000))
        << a.box.log();
    const std::string resynced = "\tstation events lost, resynchronised from the driver: ";
    // The line comes after the resync's own events, through the log's writer.
    EXPECT_TRUE(sandbox::wait_until([&] { return has(a.box.log(), resynced); })) << a.box.log();
    EXPECT_FALSE(has(a.box.read("stdout"), "netlink error")) << "the thread listens on";
    EXPECT_EQ(a.box.read("tmp/fakewifi/rcvbuf"), "262144\n");
    std::cout << "[burst] Fenwire: 110 events, " << lost << " lost, " << online.size()
              << " stations online, " << count(a.box.log(), resynced) << " resyncs" << std::endl;
}

// Figures of 2^31 and more reach the controller unsigned in the user
// information: the low 32 bits of the byte counters, the uptime and the
// rate lists as the driver has them.
TEST(FenwireE2E, StationFiguresAbove2To31ReachTheControllerUnsigned) {
    RunningAgent a({{"LD_PRELOAD", sandbox::lib("libfakewifi.so")},
                    {"FAKEWIFI_DIR", "/tmp/fakewifi"},
                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_TRUE(a.wait_log("ap enter run")) << a.box.log();
    ASSERT_TRUE(sandbox::wait_until([&] { return a.box.exists("tmp/fakewifi/events.sock"); }));
    // In the driver's table with its figures before it joins: its first
    // sample, the oldest, has them.
    std::string error;
    ASSERT_TRUE(sandbox::update_stations(
        a.box.host("tmp/fakewifi"),
        [](std::vector<fakewifi::Station> &all) {
            fakewifi::Station s = sandbox::numbered_station(0x99);
            s.entry.txbytes = 3000000000u;
            s.entry.rxbytes = 5000000000u;
            s.entry.uptime = 4294967295u;
            s.entry.rxrate = 4294967295u;
            s.entry.txrate = 2147483648u;
            all.push_back(s);
        },
        error))
        << error;
    ASSERT_EQ(wifi(a, "join 02:00:00:00:00:99 10.0.0.153"), 0);
    ASSERT_TRUE(sandbox::wait_until([&] { return last_word(*a.ac).count("02:00:00:00:00:99"); }))
        << a.box.log();
    a.ac->send_run("AB12", 5);
    ASSERT_TRUE(sandbox::wait_until([&] { return a.ac->count("AB12", "user_info") == 1; }));
    nlohmann::json info;
    for (auto &e : a.ac->events())
        if (e.kind == "user_info") info = nlohmann::json::parse(e.payload, nullptr, false);
    ASSERT_TRUE(info.is_object() && info["stations"].size() == 1) << info.dump();
    const auto &s = info["stations"][0];
    EXPECT_EQ(s["txbytes"], 3000000000u) << s.dump();
    EXPECT_EQ(s["rxbytes"], 705032704u) << "5000000000 - 2^32: " << s.dump();
    EXPECT_EQ(s["uptime"], 4294967295u) << s.dump();
    EXPECT_EQ(s["rxrate"].get<std::string>().substr(0, 11), "4294967295,") << s.dump();
    EXPECT_EQ(s["txrate"].get<std::string>().substr(0, 11), "2147483648,") << s.dump();
}

}  // namespace
