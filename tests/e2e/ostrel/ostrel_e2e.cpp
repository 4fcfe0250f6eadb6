// The shipped ostrel in a sandbox root with the sample script, the fake
// Wi-Fi driver, cloudsim and a real broker.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "cloudsim.h"
#include "fd_record.h"
#include "files.h"
#include "mqtt_probe.h"
#include "other_user.h"
#include "sandbox.h"
#include "station_events.h"
#include "test_certs.h"
#include "wait_until.h"

namespace {

const std::string kSource = APM_SOURCE_DIR;
const std::string kSn = "AB12";
// Has the firmware stubs record the descriptors they start with.
const std::map<std::string, std::string> kRecordFds = {{"STUB_RECORD_FDS", "1"}};

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An agent in a sandbox with the sample script, the firmware stubs and the
// fake driver, provisioned by cloudsim over a real broker.
//
// With a TLS listener the agent connects to it, trusting the CA in `cafile`
// (copied into the sandbox); cloudsim stays on the plain listener.
struct CloudAgent {
    // `retained`: topic and payload of a message the broker keeps before the
    // agent starts (an earlier session's, or anyone's).
    explicit CloudAgent(std::map<std::string, std::string> env = {},
                        const sandbox::TlsListener &tls = {}, const std::string &cafile = "",
                        const std::pair<std::string, std::string> &retained = {})
        : broker(tls) {
        if (!retained.first.empty()) plant(retained.first, retained.second);
        settings.port = broker.port();
        cloud = std::make_unique<sim::CloudSim>(settings);
        cloud->start();
        box.bind(kSource + "/examples/lua/ostrel.lua", "/usr/lib/lua/ostrel.lua");
        box.bind(kSource + "/sim/stubs/iface_led.sh", "/sbin/iface_led.sh");
        box.bind(kSource + "/sim/stubs/sysupgrade", "/sbin/sysupgrade");
        box.bind(kSource + "/sim/stubs/disconnect.sh", "/usr/bin/disconnect.sh");
        // Bound in as on an AP: a build tree below /tmp is hidden in the
        // sandbox, so the one beside the program would not be found.
        box.bind(sandbox::bin("rimeload"), "/usr/sbin/rimeload");
        box.env("OSTREL_RIMELOAD", "/usr/sbin/rimeload");
        box.env("OSTREL_SN", kSn);
        box.env("OSTREL_SERVER_PORT", std::to_string(broker.port()));
        box.env("OSTREL_SERVER_KEEPLIVE", "5");
        box.env("LD_PRELOAD", sandbox::lib("libfakewifi.so"));
        box.env("FAKEWIFI_DIR", "/tmp/fakewifi");
        box.env("ASAN_OPTIONS", "verify_asan_link_order=0");
        if (broker.tls_port()) {
            box.write("tmp/cloud-ca.pem", sandbox::slurp(cafile));
            box.env("OSTREL_SERVER_PORT", std::to_string(broker.tls_port()));
            box.env("OSTREL_SERVER_TLS", "1");
            box.env("OSTREL_SERVER_CAFILE", "/tmp/cloud-ca.pem");
        }
        for (auto &kv : env) box.env(kv.first, kv.second);
        agent = box.start({sandbox::bin("ostrel")});
    }
    // Has the broker keep `payload` on `topic`, and waits until it has.
    void plant(const std::string &topic, const std::string &payload) {
        planter = std::make_unique<sandbox::MqttProbe>(broker.port(), "planter");
        planter->subscribe(topic);
        planter->publish(topic, payload, 1, true);
        planter->wait_heard(1);
    }
    std::string out() const { return box.read("stdout"); }
    bool wait_out(const std::string &line, size_t times = 1, int timeout_ms = 20000) {
        return sandbox::wait_until([&] { return count(out(), line + "\n") >= times; }, timeout_ms);
    }
    bool heard(const std::string &kind, size_t n = 1, int timeout_ms = 15000) {
        return sandbox::wait_until([&] { return cloud->count(kSn, kind) >= n; }, timeout_ms);
    }
    // The payload of the last message of `kind` heard from the AP.
    std::string last(const std::string &kind) const {
        std::string payload;
        for (auto &e : cloud->events())
            if (e.from_ap && e.kind == kind) payload = e.payload;
        return payload;
    }
    // Sends the request until its reply is heard: right after a reconnect
    // the agent's subscription may not be in place yet.
    bool answered(const std::string &command, const std::string &reply) {
        size_t before = cloud->count(kSn, reply);
        for (int i = 0; i < 10; ++i) {
            if (!cloud->command(command)) return false;
            if (heard(reply, before + 1, 2000)) return true;
        }
        return false;
    }
    int wifi(const std::string &args) const {
        std::string cmd = "\"" + sandbox::bin("fakewifi") + "\" -d \"" + box.host("tmp/fakewifi") +
                          "\" " + args + " >/dev/null";
        return std::system(cmd.c_str());
    }

    sandbox::Broker broker;
    std::unique_ptr<sandbox::MqttProbe> planter;
    sim::CloudSettings settings;
    std::unique_ptr<sim::CloudSim> cloud;
    sandbox::Sandbox box;
    std::unique_ptr<sandbox::Process> agent;
};

TEST(OstrelE2E, WithoutItsScriptItPrintsTheErrorAndFails) {
    sandbox::Sandbox box;
    auto r = box.run({sandbox::bin("ostrel")});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.out, "error cannot open /usr/lib/lua/ostrel.lua")) << r.out;
}

// A TLS switch the sample does not recognise ends the agent at start-up
// with the script's error: it never goes on in plain MQTT.
TEST(OstrelE2E, ATlsSwitchTheScriptDoesNotRecogniseEndsTheAgentAtStartUp) {
    for (const char *value : {"TRUE", "yes"}) {
        SCOPED_TRACE(value);
        sandbox::Sandbox box;
        box.bind(kSource + "/examples/lua/ostrel.lua", "/usr/lib/lua/ostrel.lua");
        box.env("OSTREL_SERVER_TLS", value);
        auto r = box.run({sandbox::bin("ostrel")}, "", 10);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.out, std::string("error OSTREL_SERVER_TLS \"") + value +
                                   "\" is not 1, true, 0 or false\n"))
            << r.out;
    }
}

// A schedule outside the AP's own topics is refused with its reason in the
// ack and one line; the agent goes on answering.
TEST(OstrelE2E, AScheduleOnAForeignOrWildcardTopicIsRefusedAndTheAgentGoesOn) {
    CloudAgent a;
    ASSERT_TRUE(a.wait_out("enter run")) << a.out();
    ASSERT_TRUE(a.answered("schedule AB12 3 bad/+", "ack"));
    auto ack = nlohmann::json::parse(a.last("ack"));
    EXPECT_EQ(ack["code"], 1);
    EXPECT_EQ(ack["reason"], R"(topic "bad/+" has a wildcard (+ or #))");
    EXPECT_TRUE(a.wait_out("run request " + std::to_string(ack["id"].get<int>()) +
                           R"( refused: topic "bad/+" has a wildcard (+ or #))"))
        << a.out();
    ASSERT_TRUE(a.answered("schedule AB12 3 ostrel/CD34/down", "ack"));
    EXPECT_EQ(nlohmann::json::parse(a.last("ack"))["reason"],
              R"(topic "ostrel/CD34/down" is not under ostrel/AB12/)");
    ASSERT_TRUE(a.answered("get AB12 uptime", "get_resp"));
    ASSERT_TRUE(a.answered("schedule AB12 2 ostrel/AB12/audit", "ack"));
    EXPECT_EQ(nlohmann::json::parse(a.last("ack"))["code"], 0);
    EXPECT_TRUE(a.heard("schedule", 2)) << a.out();
    EXPECT_EQ(a.cloud->count(kSn, "schedule"), 2u) << "only the schedule taken is sent";
}

TEST(OstrelE2E, ProvisionsReportsStationsAndAnswersEveryRequest) {
    CloudAgent a(kRecordFds);
    ASSERT_TRUE(a.wait_out("enter run")) << a.out();
    EXPECT_EQ(a.cloud->count(kSn, "join"), 1u);
    EXPECT_EQ(a.cloud->count(kSn, "config"), 1u);
    EXPECT_TRUE(a.heard("heartbeat")) << "the heartbeat at entry to run";
    EXPECT_TRUE(sandbox::wait_until([&] { return has(a.box.read("tmp/iface_led.log"), "5\n"); }));
    // The LED script, left running, holds none of the agent's sockets.
    ASSERT_TRUE(sandbox::wait_until(
        [&] { return has(a.box.read("tmp/iface_led.fds"), "iface_led.sh 5\n"); }));
    EXPECT_EQ(sandbox::inherited_descriptors(a.box.read("tmp/iface_led.fds")),
              std::vector<std::string>{});
    // Lines reach the pipe as they are printed, not when a buffer fills.
    EXPECT_TRUE(has(a.out(), "connect\n"));

    ASSERT_TRUE(sandbox::wait_until([&] { return a.box.exists("tmp/fakewifi/events.sock"); }));
    ASSERT_EQ(a.wifi("join 00:11:22:33:44:01 192.168.1.11 -r 1 -w 0 -s office -n phone"), 0);
    ASSERT_EQ(a.wifi("join 00:11:22:33:44:02 192.168.1.12 -r 2 -w 1 -n laptop"), 0);
    ASSERT_TRUE(a.heard("station", 2)) << a.out();
    std::string joined = a.last("station");
    EXPECT_TRUE(has(joined, "\"mac\":\"00:11:22:33:44:02\"")) << joined;
    EXPECT_TRUE(has(joined, "\"event\":\"join\"")) << joined;
    EXPECT_EQ(a.box.read("tmp/sta_mac_ip"),
              "mac:00:11:22:33:44:01 ip:192.168.1.11\n"
              "mac:00:11:22:33:44:02 ip:192.168.1.12\n");
    ASSERT_EQ(a.wifi("leave 00:11:22:33:44:01"), 0);
    ASSERT_TRUE(a.heard("station", 3)) << a.out();
    EXPECT_TRUE(has(a.last("station"), "\"event\":\"leave\"")) << a.last("station");
    EXPECT_TRUE(sandbox::wait_until([&] {
        return a.box.read("tmp/sta_mac_ip") == "mac:00:11:22:33:44:02 ip:192.168.1.12\n";
    })) << a.box.read("tmp/sta_mac_ip");

    const struct {
        std::string command, reply;
    } requests[] = {
        {"type1 " + kSn, "ack"},
        {"get " + kSn, "get_resp"},
        {"upload " + kSn + " stations", "upload_resp"},
        {"command " + kSn + " uptime", "command_resp"},
        {"download " + kSn, "download_resp"},
    };
    for (const auto &r : requests) {
        SCOPED_TRACE(r.command);
        ASSERT_TRUE(a.cloud->command(r.command));
        EXPECT_TRUE(a.heard(r.reply)) << a.out();
    }
    EXPECT_TRUE(has(a.last("upload_resp"), "00:11:22:33:44:02")) << a.last("upload_resp");
    EXPECT_TRUE(has(a.last("download_resp"), "\"upgrade\":false")) << a.last("download_resp");
    EXPECT_TRUE(a.agent->running());
}

// Figures of 2^31 and more reach the cloud unsigned: the low 32 bits of the
// byte counters, the rates and the uptime as the driver has them.
TEST(OstrelE2E, StationFiguresAbove2To31ReachTheCloudUnsigned) {
    CloudAgent a;
    ASSERT_TRUE(a.wait_out("enter run")) << a.out();
    ASSERT_TRUE(sandbox::wait_until([&] { return a.box.exists("tmp/fakewifi/events.sock"); }));
    const std::string sta = "00:11:22:33:44:99";
    ASSERT_EQ(a.wifi("join " + sta + " 192.168.1.99"), 0);
    ASSERT_EQ(a.wifi("set " + sta +
                     " --txbytes 3000000000 --rxbytes 5000000000 --uptime 4294967295"
                     " --rxrate 4294967295 --txrate 2147483648 --rssi 200"),
              0);
    ASSERT_EQ(a.wifi("join " + sta + " 192.168.1.99"), 0);  // figures stay
    ASSERT_TRUE(a.heard("station", 2)) << a.out();
    auto msg = nlohmann::json::parse(a.last("station"), nullptr, false);
    ASSERT_TRUE(msg.is_object()) << a.last("station");
    EXPECT_EQ(msg["txbytes"], 3000000000u) << msg.dump();
    EXPECT_EQ(msg["rxbytes"], 705032704u) << "5000000000 - 2^32: " << msg.dump();
    EXPECT_EQ(msg["uptime"], 4294967295u) << msg.dump();
    EXPECT_EQ(msg["rxrate"], 4294967295u) << msg.dump();
    EXPECT_EQ(msg["txrate"], 2147483648u) << msg.dump();
    EXPECT_EQ(msg["rssi"], -56) << "signed: " << msg.dump();
}

// The cloud's last word on each station it heard of: true = joined.
std::map<std::string, bool> last_word(const sim::CloudSim &cloud) {
    std::map<std::string, bool> joined;
    for (auto &e : cloud.events()) {
        if (!e.from_ap || e.kind != "station") continue;
        auto msg = nlohmann::json::parse(e.payload, nullptr, false);
        if (!msg.is_object() || !msg["mac"].is_string()) continue;
        joined[msg["mac"].get<std::string>()] = msg["event"] == "join";
    }
    return joined;
}

// A burst of joins and leaves while the agent is held (its sandbox stopped,
// as a busy AP would be), through an event queue of 3: the queue loses
// events, the agent hears of it and resyncs from the driver, and the station
// file and the cloud's last word on each station come to the driver's. The
// agent takes an event in well under a millisecond, faster than the burst
// is sent, so it is held to lose events whatever the machine's speed.
TEST(OstrelE2E, StationEventsLostInABurstAreMadeGoodFromTheDriver) {
    CloudAgent a;
    ASSERT_TRUE(a.wait_out("enter run")) << a.out();
    ASSERT_TRUE(sandbox::wait_until([&] { return a.box.exists("tmp/fakewifi/events.sock"); }));
    ASSERT_EQ(a.wifi("queue 3"), 0);
    const std::string dir = a.box.host("tmp/fakewifi");
    ASSERT_EQ(kill(-a.agent->pid(), SIGSTOP), 0);
    const std::set<std::string> online = sandbox::station_burst(dir, 40, 110);
    ASSERT_EQ(kill(-a.agent->pid(), SIGCONT), 0);
    const std::multiset<std::string> want(online.begin(), online.end());
    const uint32_t lost = fakewifi::EventQueue(dir).lost();
    EXPECT_GT(lost, 0u);
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return sandbox::station_file_macs(a.box.read("tmp/sta_mac_ip")) == want; }, 90000))
        << a.box.read("tmp/sta_mac_ip") << a.out();
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return sandbox::says_online(last_word(*a.cloud), online); }, 90000))
        << a.out();
    // The line comes after the resync's own events, through the output forwarder.
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return has(a.out(), "station events lost, resynchronised from the driver: "); }))
        << a.out();
    std::cout << "[burst] ostrel: 110 events, " << lost << " lost, " << online.size()
              << " stations online, "
              << count(a.out(), "station events lost, resynchronised from the driver: ")
              << " resyncs" << std::endl;
}

TEST(OstrelE2E, ProvisionsOverTlsWithTheCloudsCaAndAnswers) {
    testcerts::TestCa ca("Cloud CA");
    testcerts::CertPair server = ca.issue("127.0.0.1", "IP:127.0.0.1");
    CloudAgent a({}, sandbox::TlsListener{"", server.cert, server.key}, ca.cafile());
    ASSERT_TRUE(a.wait_out("enter run")) << a.out();
    EXPECT_FALSE(has(a.out(), "tls connect failed")) << a.out();
    EXPECT_TRUE(has(a.broker.log(), "on port " + std::to_string(a.broker.tls_port())));
    EXPECT_TRUE(a.answered("get " + kSn, "get_resp")) << a.out();
}

TEST(OstrelE2E, ABrokerLostAndBackIsReconnectedByTheLibrary) {
    CloudAgent a(kRecordFds);
    ASSERT_TRUE(a.wait_out("enter run")) << a.out();
    a.broker.stop();
    ASSERT_TRUE(a.wait_out("disconnect")) << a.out();
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return has(a.box.read("tmp/disconnect.log"), "disconnect.sh 5\n"); }));
    // Nor does the recovery script hold the library's sockets.
    ASSERT_TRUE(sandbox::wait_until(
        [&] { return has(a.box.read("tmp/disconnect.fds"), "disconnect.sh 5\n"); }));
    EXPECT_EQ(sandbox::inherited_descriptors(a.box.read("tmp/disconnect.fds")),
              std::vector<std::string>{});
    a.broker.start();
    ASSERT_TRUE(a.wait_out("connect", 2, 30000)) << a.out();
    ASSERT_TRUE(sandbox::wait_until([&] { return a.cloud->ready(); }, 30000));
    EXPECT_TRUE(a.answered("get " + kSn, "get_resp")) << a.out();
}

TEST(OstrelE2E, ADisconnectRequestDropsTheLinkAndTheAgentComesBack) {
    CloudAgent a;
    ASSERT_TRUE(a.wait_out("enter run")) << a.out();
    ASSERT_TRUE(a.cloud->command("disconnect " + kSn));
    ASSERT_TRUE(a.wait_out("disconnect")) << a.out();
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return has(a.box.read("tmp/disconnect.log"), "disconnect.sh 5\n"); }));
    ASSERT_TRUE(a.wait_out("connect", 2, 30000)) << a.out();
    EXPECT_TRUE(a.answered("get " + kSn, "get_resp")) << a.out();
}

// A request that makes the agent publish on a topic the library refuses,
// handled while the link is down (right behind a disconnect request): the
// refused messages are dropped at once and what comes behind them (the
// heartbeats, the answer to the next request) reaches the broker as soon as
// the link is back, not after the bound of held messages has pushed them
// out.
TEST(OstrelE2E, ARequestForATopicTheLibraryRefusesHoldsNothingBack) {
    CloudAgent a(std::map<std::string, std::string>{{"OSTREL_SERVER_INTERVAL", "2"}});
    ASSERT_TRUE(a.wait_out("enter run")) << a.out();
    ASSERT_TRUE(a.heard("heartbeat"));
    ASSERT_TRUE(a.cloud->command("disconnect " + kSn));
    ASSERT_TRUE(a.cloud->command("schedule " + kSn + " 3 bad/+"));
    ASSERT_TRUE(sandbox::wait_until([&] { return sandbox::count_lines(a.out(), "connect") == 2; },
                                    30000))
        << a.out();
    const size_t before = a.cloud->count(kSn, "heartbeat");
    EXPECT_TRUE(a.heard("heartbeat", before + 2, 8000)) << a.out();
    EXPECT_TRUE(a.answered("get " + kSn, "get_resp")) << a.out();
    // One line for the three refusals (none once a script refuses the topic
    // itself).
    EXPECT_LE(count(a.out(), "publish refused (invalid topic): bad/+\n"), 1u) << a.out();
}

// A disconnect request the broker keeps (retained) is the memory of an old
// request: neither at start nor at a reconnect is it taken for a live one
// (a live one would drop the link again at every reconnect, for ever). A
// live request is still acted on.
TEST(OstrelE2E, ARetainedDisconnectRequestIsNotTakenForALiveOne) {
    CloudAgent a({}, {}, "",
                 {"ostrel/" + kSn + "/down", "{\"type\":2,\"id\":1,\"sn\":\"" + kSn + "\"}"});
    ASSERT_TRUE(a.wait_out("enter run")) << a.out();
    ASSERT_TRUE(a.wait_out("retained message ignored")) << a.out();
    EXPECT_TRUE(a.answered("get " + kSn, "get_resp")) << a.out();
    ASSERT_TRUE(a.cloud->command("disconnect " + kSn));  // live
    ASSERT_TRUE(sandbox::wait_until(
        [&] { return has(a.box.read("tmp/disconnect.log"), "disconnect.sh 5\n"); }));
    ASSERT_TRUE(sandbox::wait_until([&] { return sandbox::count_lines(a.out(), "connect") == 2; },
                                    30000))
        << a.out();
    // The broker hands the retained request over again; the link stays.
    EXPECT_TRUE(a.answered("get " + kSn, "get_resp")) << a.out();
    std::this_thread::sleep_for(std::chrono::seconds(8));  // longer than the redial after a drop
    EXPECT_EQ(sandbox::count_lines(a.out(), "disconnect"), 1u) << a.out();
    EXPECT_EQ(sandbox::count_lines(a.out(), "connect"), 2u) << a.out();
    EXPECT_EQ(sandbox::count_lines(a.out(), "retained message ignored"), 1u)
        << "one line per session";
}

// The sample checks the image with rimeload before it asks for the flash.
// The sample checks the image with rimeload before it asks for the flash;
// the agent flashes only that image, its own and writable by nobody else
// (/tmp is everyone's on the AP: another user may plant a valid image there,
// or write one at the path once the agent has moved its own).
TEST(OstrelE2E, ADownloadWithTheUpgradeFlagFlashesACheckedImageAndEndsTheAgent) {
    CloudAgent a;
    ASSERT_TRUE(a.wait_out("enter run")) << a.out();
    ASSERT_EQ(chmod(a.box.host("tmp").c_str(), 01777), 0);  // as the AP's /tmp
    a.box.write("tmp/firmware.img", "garbage");
    ASSERT_TRUE(a.cloud->command("download " + kSn + " upgrade"));
    ASSERT_TRUE(a.heard("download_resp"));
    EXPECT_TRUE(has(a.last("download_resp"), R"("reason":"error Damaged file!")"))
        << a.last("download_resp");
    EXPECT_FALSE(a.box.exists("tmp/firmware.img")) << "rimeload deletes a bad image";
    EXPECT_TRUE(a.agent->running());
    EXPECT_FALSE(a.box.exists("tmp/sysupgrade.log"));

    ASSERT_EQ(std::system(("\"" + sandbox::bin("fwimage") + "\" -H V2.0 -n QM4471R -o " +
                           a.box.host("good.img"))
                              .c_str()),
              0);
    // Planted by another user: rimeload passes it, the agent does not flash
    // it and sends no reply that announces the upgrade.
    ASSERT_TRUE(
        other_user::write_as_nobody(a.box.host("tmp"), "firmware.img", a.box.read("good.img")));
    ASSERT_TRUE(a.cloud->command("download " + kSn + " upgrade"));
    ASSERT_TRUE(a.wait_out("firmware upgrade refused: owned by uid 65534")) << a.out();
    EXPECT_TRUE(a.agent->running());
    EXPECT_FALSE(a.box.exists("tmp/sysupgrade.log"));
    std::remove(a.box.host("tmp/firmware.img").c_str());

    // The agent's own image: flashed, and the one the flash tool gets even
    // though another user writes a file at the free path meanwhile.
    a.box.write("tmp/firmware.img", a.box.read("good.img"));
    ASSERT_TRUE(a.cloud->command("download " + kSn + " upgrade"));
    ASSERT_TRUE(a.heard("download_resp", 2));
    EXPECT_TRUE(has(a.last("download_resp"), "\"upgrade\":true")) << a.last("download_resp");
    EXPECT_TRUE(other_user::write_as_nobody(a.box.host("tmp"), "firmware.img", "swapped\n"));
    EXPECT_EQ(a.agent->wait(20000), 1);
    EXPECT_TRUE(std::regex_match(a.box.read("tmp/sysupgrade.log"),
                                 std::regex("sysupgrade -F /tmp/\\.firmware\\.[A-Za-z0-9]{6}/"
                                            "firmware\\.img\n")))
        << a.box.read("tmp/sysupgrade.log");
    EXPECT_EQ(a.box.read("tmp/sysupgrade.img"), a.box.read("good.img")) << "the image checked";
    EXPECT_EQ(a.box.read("tmp/sysupgrade.stat"), "0 644 1\n");
}

}  // namespace
