// The MQTT link against a real mosquitto broker started for each test.
#include <mosquitto.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "broker.h"
#include "clock.h"
#include "fenwire_fixture.h"
#include "firmware_stage.h"
#include "locks.h"
#include "mqtt_lib.h"
#include "mqtt_probe.h"
#include "mqtt_session.h"
#include "publish_refusal.h"
#include "run_reports.h"
#include "shell.h"

namespace fenwire_test {
namespace {

using sandbox::Broker;
using sandbox::MqttProbe;
using sandbox::wait_until;
using strings = std::vector<std::string>;

class Link : public FenwireTest {
  protected:
    void SetUp() override {
        FenwireTest::SetUp();
        mqtt_set_transport(nullptr);  // publish through the library session
        lua("AC_PORT = " + std::to_string(broker.port()));
        getMQTTInfo(L);
    }
    void TearDown() override {
        AP_STATE = AP_NOT_JOINED;  // a callback waiting for room drops its message and returns
        mqtt_clean();
        publish_refusal::forget();
        FenwireTest::TearDown();
    }
    void connect() {
        ASSERT_EQ(mqtt_init(L), 1);
        ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 1; }));
    }
    int queued() {
        MutexLock lock(mosq_mutex);
        return mosqlistlen(mosqhead);
    }

    Broker broker;
};

TEST_F(Link, NamesTopicsQosAndRetainAsTheBrokerSeesThem) {
    MqttProbe ac(broker.port(), "ac");
    ac.subscribe("config/#");
    connect();
    EXPECT_NE(broker.log().find("as tavrin_AB12"), std::string::npos) << broker.log();
    EXPECT_EQ(log_count("mqtt bind ip = 127.0.0.1"), 1);
    EXPECT_EQ(log_count("ac ip = 127.0.0.1, port = " + std::to_string(broker.port())), 1);

    const unsigned char msg[] = "hello\0world";
    EXPECT_EQ(mqtt_send_msg(msg, sizeof msg - 1), 0);
    ASSERT_TRUE(ac.wait_heard(1));
    EXPECT_EQ(ac.heard()[0].topic, "config/AB12");
    EXPECT_EQ(ac.heard()[0].payload, std::string("hello\0world", 11));
    EXPECT_EQ(ac.heard()[0].qos, 1);
    MqttProbe late(broker.port(), "late");
    late.subscribe("config/AB12");
    ASSERT_TRUE(late.wait_heard(1));
    EXPECT_TRUE(late.heard()[0].retain);
    EXPECT_EQ(mqtt_send_msg(nullptr, 5), 1);

    ac.publish("apsub/AB12", "to the agent");
    EXPECT_TRUE(wait_until([&] { return waiting(join_responses) == strings{"to the agent"}; }));
}

TEST_F(Link, ResponsesWaitInOrderOfArrivalAndEmptyPayloadsAreIgnored) {
    MqttProbe ac(broker.port(), "ac");
    ac.subscribe("apsub/AB12");
    connect();
    ac.publish("apsub/AB12", "first");
    ac.publish("apsub/AB12", "second");
    ac.publish("apsub/AB12", "");
    ASSERT_TRUE(ac.wait_heard(3));
    EXPECT_TRUE(wait_until([&] { return waiting(join_responses) == strings{"first", "second"}; }));

    AP_STATE = AP_JOINED;
    ac.publish("apsub/AB12", "config");
    EXPECT_TRUE(wait_until([&] { return waiting(config_responses) == strings{"config"}; }));
    configed = 1;
    ac.publish("apsub/AB12", "after configed");
    ASSERT_TRUE(ac.wait_heard(5));
    EXPECT_EQ(waiting(config_responses), strings{"config"});
    EXPECT_EQ(waiting(join_responses), (strings{"first", "second"}));
}

TEST_F(Link, QueueHoldsOneHundredAndTheNextWaitsUntilOneIsTaken) {
    MqttProbe ac(broker.port(), "ac");
    connect();
    AP_STATE = AP_CONFIGURED;
    for (int i = 1; i <= 100; ++i) ac.publish("apsub/AB12", "m" + std::to_string(i));
    ASSERT_TRUE(wait_until([&] { return queued() == 100; }));
    EXPECT_EQ(log_count("More than 100 messages,wait."), 0);

    ac.publish("apsub/AB12", "m101");
    ASSERT_TRUE(wait_until([&] { return log_count("More than 100 messages,wait.") >= 2; }));
    EXPECT_EQ(queued(), 100);
    // One wait line per (virtual) second of waiting: each line comes before
    // its second's sleep, so the lines counted first never outrun the
    // seconds read after them by more than one.
    int waits = log_count("More than 100 messages,wait.");
    EXPECT_GE(clock.elapsed() + 1, waits);

    std::vector<std::string> taken;
    auto take = [&] {
        MutexLock lock(mosq_mutex);
        MosqNode node{};
        if (!handlMess(mosqhead, &node)) return false;
        taken.emplace_back(reinterpret_cast<char *>(node.payload), node.len);
        std::free(node.payload);
        return true;
    };
    ASSERT_TRUE(take());
    ASSERT_TRUE(wait_until([&] { return queued() == 100; }));
    while (take()) {
    }
    ASSERT_EQ(taken.size(), 101u);
    for (int i = 0; i < 101; ++i) EXPECT_EQ(taken[i], "m" + std::to_string(i + 1));
}

// A message waiting for room in the full queue must not hold the network
// thread, and with it the teardown, once nothing will drain the queue.
TEST_F(Link, AMessageWaitingForRoomIsDroppedOnceTheRunStateCannotTakeIt) {
    // Real time: the teardown's watchdog must not see the wait's seconds race.
    plat::set_clock(nullptr);
    const char *ends[] = {"AP_STATE back to 0", "the session torn down"};
    for (const char *end : ends) {
        SCOPED_TRACE(end);
        MqttProbe ac(broker.port(), "ac");
        connect();
        AP_STATE = AP_CONFIGURED;
        int waits_before = log_count("More than 100 messages,wait.");
        for (int i = 1; i <= 101; ++i) ac.publish("apsub/AB12", "m" + std::to_string(i));
        ASSERT_TRUE(wait_until(
            [&] { return log_count("More than 100 messages,wait.") > waits_before; }));
        int dropped_before = log_count("queue full and not drained, message of 4 bytes dropped");
        if (end == ends[0]) {
            AP_STATE = AP_NOT_JOINED;
            ASSERT_TRUE(wait_until([&] {
                return log_count("queue full and not drained, message of 4 bytes dropped") ==
                       dropped_before + 1;
            }));
        }
        mqtt_clean();  // returns: the network thread is not stuck
        EXPECT_EQ(log_count("queue full and not drained, message of 4 bytes dropped"),
                  dropped_before + 1);
        EXPECT_EQ(queued(), 100);
        EXPECT_EQ(log_count("clean mqtt failed"), 0);
        MutexLock lock(mosq_mutex);
        MosqListClean(mosqhead);
    }
}

// A retained message on the agent's topic is an answer or a request from
// before this session (the broker hands it over with every subscription):
// it is never taken for the join or configure response, nor for a run
// message. The first of a session is logged; a live message is taken.
TEST_F(Link, ARetainedMessageIsNeverTakenForAResponse) {
    MqttProbe ac(broker.port(), "ac");
    ac.publish("apsub/AB12", "{\"type\":\"join_resp\",\"result\":0}", 1, true);
    for (int session = 1; session <= 2; ++session) {
        connect();
        ASSERT_TRUE(wait_until([] { return mqtt_retained_ignored() == 1; }));
        // The line comes through the log's writer, after the count.
        EXPECT_TRUE(wait_until([&] { return log_count("retained message ignored") == session; }))
            << log_count("retained message ignored");
        ac.publish("apsub/AB12", "live " + std::to_string(session));
        ASSERT_TRUE(wait_until([&] { return !waiting(join_responses).empty(); }));
        EXPECT_EQ(waiting(join_responses), strings{"live " + std::to_string(session)});
        {
            MutexLock lock(mosq_mutex);
            discard_responses();
        }
        mqtt_clean();
    }
}

// A serial number that would make the agent's own topics wildcards: it
// neither listens to every AP's requests nor publishes where it cannot.
TEST_F(Link, ASerialNumberThatMakesAWildcardIsRefusedWithALine) {
    std::snprintf(sn, sizeof sn, "+");
    compose_server_names();
    MqttProbe ac(broker.port(), "ac");
    connect();
    EXPECT_EQ(log_count("subscribe refused (invalid topic): apsub/+"), 1);
    ac.publish("apsub/OTHER", "for another AP");
    const unsigned char msg[] = "hello";
    EXPECT_EQ(mqtt_send_msg(msg, 5), MOSQ_ERR_INVAL);
    EXPECT_EQ(mqtt_send_msg(msg, 5), MOSQ_ERR_INVAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for it to arrive
    EXPECT_EQ(waiting(join_responses), strings{});
    EXPECT_EQ(log_count("publish refused (invalid topic): config/+"), 1) << "paced";
}

TEST_F(Link, PayloadsAboveTheBoundAreDroppedBeforeAnyCopy) {
    MqttProbe ac(broker.port(), "ac");
    connect();
    const std::string at_bound(64 * 1024, 'a'), above(64 * 1024 + 1, 'b');
    ac.publish("apsub/AB12", above);  // joining: the slot stays empty
    ac.publish("apsub/AB12", "small");
    EXPECT_TRUE(wait_until([&] { return waiting(join_responses) == strings{"small"}; }));
    AP_STATE = AP_CONFIGURED;
    ac.publish("apsub/AB12", above);
    ac.publish("apsub/AB12", at_bound);
    ASSERT_TRUE(wait_until([&] { return queued() == 1; }));
    EXPECT_EQ(log_count("message of 65537 bytes dropped, more than 65536"), 2);
    MutexLock lock(mosq_mutex);
    EXPECT_EQ(mosqhead->next->len, 64u * 1024);
}

// What the update command sees when it runs: the acknowledgement is already
// at the broker (retained there), even though the command ends the process.
std::string ack_at_update;
int broker_port = 0;
int look_for_ack(const char *command) {
    if (std::string(command).find("sysupgrade") == std::string::npos) return 0;
    MqttProbe late(broker_port, "late");
    late.subscribe("config/AB12");
    ack_at_update = late.wait_heard(1, 2000) ? late.heard()[0].payload : "<none>";
    return 0;
}
std::string read_nothing(const char *, size_t, int *status) {
    if (status) *status = 0;
    return "";
}
int update_exit_status = -1;

TEST_F(Link, TheUpdateAcknowledgementReachesTheBrokerBeforeTheFlash) {
    plat::set_clock(nullptr);  // the library's network thread works in real time
    lua(R"(
        function parseupdateSWconfig(p) return 1, 5 end
        function AssembleupdateOK(code) return "update-ok:" .. code end
    )");
    connect();
    AP_STATE = AP_CONFIGURED;
    broker_port = broker.port();
    static const plat::ShellOps ops = {look_for_ack, read_nothing};
    plat::set_shell(&ops);
    run_reports_set_exit([](int status) { update_exit_status = status; });
    char folder[] = "/tmp/link-test-image-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    firmware_set_image_path(std::string(folder) + "/firmware.img");
    std::ofstream(firmware_image_path()) << "image";
    {
        MutexLock lock(mosq_mutex);  // as the run state holds it
        const unsigned char msg[] = "update";
        UpdateSw(L, msg, 6);
    }
    firmware_set_image_path("/tmp/firmware.img");
    std::filesystem::remove_all(folder);
    run_reports_set_exit(nullptr);
    plat::set_shell(nullptr);
    EXPECT_EQ(ack_at_update, "update-ok:5");
    EXPECT_EQ(update_exit_status, 1);
    EXPECT_EQ(log_count("update acknowledgement not confirmed sent"), 0);
}

// Counts clients made and destroyed through the real library.
int created = 0, destroyed = 0;
struct mosquitto *counting_create(const char *id, bool clean, void *obj) {
    ++created;
    return mqtt_real_lib().create(id, clean, obj);
}
void counting_destroy(struct mosquitto *m) {
    ++destroyed;
    mqtt_real_lib().destroy(m);
}

// The real library with its clients counted, for the life of the object.
struct CountingLib {
    CountingLib() {
        lib.create = counting_create;
        lib.destroy = counting_destroy;
        mqtt_set_lib(&lib);
        created = destroyed = 0;
    }
    ~CountingLib() { mqtt_set_lib(nullptr); }
    MqttLib lib = mqtt_real_lib();
};

TEST_F(Link, BrokerLossTearsTheSessionDownAndAFreshInitConnectsAgain) {
    CountingLib counting;
    connect();
    broker.stop();
    ASSERT_TRUE(wait_until([&] { return log_count("mqtt clean ok") == 1; }));
    EXPECT_EQ(mqtt_connect, 0);
    std::string log = log_text();
    size_t a = log.find("\tmqtt disconnect ok\n"), b = log.find("\tmqtt clean\n"),
           c = log.find("\tmqtt close connect\n"), d = log.find("\tmqtt clean ok\n");
    ASSERT_NE(a, std::string::npos);
    EXPECT_TRUE(a < b && b < c && c < d) << log;
    EXPECT_EQ(mqtt_send_msg(reinterpret_cast<const unsigned char *>("x"), 1), MOSQ_ERR_NO_CONN);

    EXPECT_EQ(destroyed, 0) << "a thread cannot destroy the client it runs in";
    mqtt_clean();  // the main thread finishes what the network thread began
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(log_count("mqtt clean ok"), 1);
    broker.start();
    connect();
    EXPECT_EQ(log_count("mqtt connect ok"), 2);
    mqtt_clean();
    EXPECT_EQ(created, destroyed);
}

// The agent's own teardown (Reset, heartbeat timeout) logs the disconnect
// the library reports for it, once, between its own lines.
TEST_F(Link, ResetLogsTheDisconnectOfTheSessionItCloses) {
    connect();
    mqtt_clean();
    EXPECT_EQ(log_count("mqtt disconnect ok"), 1);
    std::string log = log_text();
    size_t b = log.find("\tmqtt clean\n"), a = log.find("\tmqtt disconnect ok\n"),
           d = log.find("\tmqtt clean ok\n");
    EXPECT_TRUE(b < a && a < d) << log;
    mqtt_clean();  // nothing left to tear down: no second teardown, no line
    EXPECT_EQ(log_count("mqtt clean"), 1);
    EXPECT_EQ(log_count("mqtt disconnect ok"), 1);
}

// A frozen broker keeps the connection and acknowledges nothing: the
// library is given at most its share, and nothing piles up in it.
TEST_F(Link, AFrozenBrokerGetsNoMoreThanTheBound) {
    connect();
    broker.freeze();
    for (int i = 0; i < 300; ++i) {
        unsigned char text[1000] = {};
        mqtt_send_msg(text, sizeof text);
        mqtt_session::Pending p = mqtt_session::pending();
        ASSERT_LE(p.in_flight, mqtt_session::kMaxInFlight);
        ASSERT_LE(p.in_flight + p.held, mqtt_session::kMaxPendingMessages);
        ASSERT_LE(p.bytes, mqtt_session::kMaxPendingBytes);
    }
    broker.thaw();
    mqtt_clean();
}

TEST_F(Link, ANewSessionReplacesAConnectedOneWithoutLeakingIt) {
    CountingLib counting;
    connect();
    connect();  // e.g. a script that goes from Image back to Join
    EXPECT_EQ(created, 2);
    EXPECT_EQ(destroyed, 1);
    // The old client does not come back to fight the new one for the id.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(mqtt_connect, 1);
    EXPECT_EQ(log_count("mqtt connect ok"), 2);
    EXPECT_EQ(log_count("mqtt disconnect ok"), 0);
    MqttProbe ac(broker.port(), "ac");
    ac.subscribe("config/AB12");
    EXPECT_EQ(mqtt_send_msg(reinterpret_cast<const unsigned char *>("x"), 1), 0);
    EXPECT_TRUE(ac.wait_heard(1));
    mqtt_clean();
    EXPECT_EQ(destroyed, 2);
}

TEST_F(Link, AFailedConnectReleasesItsClient) {
    CountingLib counting;
    broker.stop();
    EXPECT_EQ(mqtt_init(L), 0);
    EXPECT_EQ(mqtt_init(L), 0);
    EXPECT_EQ(log_count("mqtt bind failed"), 2);
    EXPECT_EQ(created, 2);
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace fenwire_test
