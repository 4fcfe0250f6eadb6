// ostrel's MQTT link against a real mosquitto broker started for each test,
// on the real clock (the network thread's waits are real ones here).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "clock.h"
#include "locks.h"
#include "mqtt_lib.h"
#include "mqtt_probe.h"
#include "mqtt_session.h"
#include "ostrel_fixture.h"
#include "publish_refusal.h"
#include "states.h"
#include "vclock.h"

namespace ostrel_test {
namespace {

using sandbox::Broker;
using sandbox::MqttProbe;
using sandbox::wait_until;

// Standard output from now until take(), released even when an assertion
// ends the test first.
class CapturedOutput {
  public:
    CapturedOutput() { testing::internal::CaptureStdout(); }
    ~CapturedOutput() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

  private:
    bool taken_ = false;
};

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Link : public OstrelTest {
  protected:
    void SetUp() override {
        OstrelTest::SetUp();
        plat::set_clock(nullptr);
        mqtt_set_transport(nullptr);  // publish through the session
        mqtt_connect = 0;
        lua("server_port = " + std::to_string(broker.port()));
        read_settings();
    }
    void TearDown() override {
        mqtt_clean();
        mqtt_set_lib(nullptr);
        publish_refusal::forget();
        OstrelTest::TearDown();
    }
    void connect() {
        ASSERT_EQ(mqtt_init(), 1);
        ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 1; }));
    }
    int queued() {
        MutexLock lock(mosq_mutex);
        return mosqlistlen(mosqhead);
    }
    std::string last_queued() {
        MutexLock lock(mosq_mutex);
        MosqNode *p = mosqhead;
        while (p->next) p = p->next;
        return p->payload ? p->payload : "";
    }

    Broker broker;
};

TEST_F(Link, IdentifierTopicsQosAndRetainAsTheBrokerSeesThem) {
    MqttProbe cloud(broker.port(), "cloud");
    cloud.subscribe("t/#");
    connect();
    EXPECT_NE(broker.log().find("as tavrin_AB12"), std::string::npos) << broker.log();
    mqtt_send_msg("hello\0x", "logger", nullptr, 7);
    ASSERT_TRUE(cloud.wait_heard(1));
    auto heard = cloud.heard();
    EXPECT_EQ(heard[0].topic, "t/logger");
    EXPECT_EQ(heard[0].payload, std::string("hello\0x", 7));
    EXPECT_EQ(heard[0].qos, 1);
    MqttProbe late(broker.port(), "late");  // the broker kept it: retained
    late.subscribe("t/logger");
    ASSERT_TRUE(late.wait_heard(1));
    EXPECT_TRUE(late.heard()[0].retain);
}

TEST_F(Link, ResponsesReachTheScriptOnTheNetworkThreadWhileMainUsesIt) {
    lua("n = 0 function IsNeedImage() n = n + 1 return 0 end");
    connect();
    MqttProbe cloud(broker.port(), "cloud");
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        cloud.publish("t/sub", "join-ok");
        wait_until([] { return AP_STATE.load() >= 1; });
        cloud.publish("t/sub", "conf-ok");
    });
    int calls = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (AP_STATE.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        int out = 0;
        callback_luafunction_number(L, "IsNeedImage", 1, &out);
        server_init(L);
        ++calls;
    }
    sender.join();
    ASSERT_EQ(AP_STATE.load(), 2);
    EXPECT_GT(calls, 0);
    ScriptLock lock(lua_mutex);
    EXPECT_EQ(lua_strings("calls"), (std::vector<std::string>{"join:join-ok", "conf:conf-ok"}));
}

TEST_F(Link, FullQueueHoldsTheNetworkThreadWithoutLosingAMessage) {
    AP_STATE = AP_CONFIGURED;
    {
        MutexLock lock(mosq_mutex);
        for (int i = 0; i < MOSQ_QUEUE_MAX; ++i) queue("old");
    }
    connect();
    MqttProbe cloud(broker.port(), "cloud");
    for (const char *m : {"m1", "m2", "m3"}) cloud.publish("t/sub", m);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(queued(), MOSQ_QUEUE_MAX);
    EXPECT_EQ(last_queued(), "old");
    std::vector<std::string> arrived;
    for (int i = 0; i < 3; ++i) {
        {
            MutexLock lock(mosq_mutex);
            MosqListdelete(mosqhead, 1);
        }
        ASSERT_TRUE(wait_until([&] { return queued() == MOSQ_QUEUE_MAX; }));
        arrived.push_back(last_queued());
    }
    EXPECT_EQ(arrived, (std::vector<std::string>{"m1", "m2", "m3"}));
}

TEST_F(Link, SessionLostBeforeResetIsReplacedByTheNextJoin) {
    connect();
    broker.stop();
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 0; }));
    ostrel_step(STATE_RESET);  // the link is down: nothing torn down here
    EXPECT_TRUE(mqtt_session::in_use());
    broker.start();
    connect();  // the old session and its network thread are released first
    MqttProbe cloud(broker.port(), "cloud");
    cloud.subscribe("t/#");
    mqtt_send_msg("again", "event", nullptr, 5);
    ASSERT_TRUE(cloud.wait_heard(1));
    EXPECT_EQ(cloud.heard()[0].payload, "again");
}

// A broker away for a while: what the agent published meanwhile stays
// within the bound, the newest kept, and one line counts the rest once the
// link is back.
TEST_F(Link, AnOutageKeepsOnlyTheNewestMessagesWithinTheBound) {
    connect();
    broker.stop();
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 0; }));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 500; ++i) {
        std::string text = "m" + std::to_string(i);
        mqtt_send_msg(text.c_str(), "event", nullptr, static_cast<int>(text.size()));
        mqtt_session::Pending p = mqtt_session::pending();
        ASSERT_LE(p.in_flight, mqtt_session::kMaxInFlight);
        ASSERT_LE(p.in_flight + p.held, mqtt_session::kMaxPendingMessages);
    }
    broker.start();
    MqttProbe cloud(broker.port(), "cloud");
    cloud.subscribe("t/event");
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 1; }, 20000));
    ASSERT_TRUE(wait_until([&cloud] {
        auto h = cloud.heard();
        return !h.empty() && h.back().payload == "m499";
    }));
    std::string out = testing::internal::GetCapturedStdout();
    auto heard = cloud.heard();
    EXPECT_LE(heard.size(), mqtt_session::kMaxPendingMessages);
    const std::string line = "link back, " +
                             std::to_string(500 - mqtt_session::kMaxPendingMessages) +
                             " outbound messages dropped meanwhile\n";
    EXPECT_NE(out.find(line), std::string::npos) << out.substr(out.size() - 400);
    EXPECT_EQ(out.find("outbound messages dropped"), out.rfind("outbound messages dropped"));
}

// A listener whose accept queue is full: a connect to it is never answered.
class SilentListener {
  public:
    explicit SilentListener(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = sandbox::loopback_address(port);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 0) == 0;
        for (int i = 0; ok_ && i < 4; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~SilentListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<int> fillers_;
};

// The redial after a disconnect request does not wait for the broker: the
// run loop keeps its pace towards an address that never answers.
TEST_F(Link, TheRedialAfterADisconnectRequestDoesNotHoldTheRunLoop) {
    connect();
    plat::VirtualClock vclock;  // the five seconds before the redial pass at once
    mqtt_drop_link();
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 0; }));
    broker.stop();
    SilentListener silent(broker.port());
    ASSERT_TRUE(silent.ok());
    vclock.advance(kRedialAfterDropUs);
    const auto start = std::chrono::steady_clock::now();
    mqtt_redial_after_drop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(mqtt_connect.load(), 0);
}

// A port that answers every connection with `answer` and closes it: a
// broker refusing the client, or something that is not an MQTT broker.
class AnsweringListener {
  public:
    AnsweringListener(int port, std::string answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = sandbox::loopback_address(port);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~AnsweringListener() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    int connections() const { return connections_; }

  private:
    void serve() {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ++connections_;
            char connect_packet[256];
            (void)!read(c, connect_packet, sizeof connect_packet);
            (void)!write(c, answer_.data(), answer_.size());
            ::close(c);
        }
    }
    std::string answer_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Whatever ended the link, and whatever answered meanwhile, the session
// comes back by itself once the broker does: the library's own reconnects
// ended for good after a protocol error (a CONNACK code MQTT 3.1.1 does not
// have, a reply that is not MQTT).
TEST_F(Link, TheLinkComesBackAfterRefusalsAndRepliesThatAreNotMqtt) {
    connect();
    const struct {
        const char *what;
        std::string answer;
    } cases[] = {
        {"CONNACK 6", std::string("\x20\x02\x00\x06", 4)},
        {"CONNACK 5", std::string("\x20\x02\x00\x05", 4)},
        {"an HTTP reply", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        broker.stop();
        ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 0; }));
        {
            AnsweringListener answering(broker.port(), c.answer);
            ASSERT_TRUE(answering.ok());
            ASSERT_TRUE(wait_until([&] { return answering.connections() >= 2; }, 15000));
            // Paced: within the first 3 s at most a pause and waits of 1 and 2 s.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            EXPECT_LE(answering.connections(), 4);
        }
        broker.start();
        // Back within the longest wait the series had reached (4 s spread
        // to 6) and the connect itself.
        EXPECT_TRUE(wait_until([] { return mqtt_connect.load() == 1; }, 20000));
    }
}

// The library as it answers for a link that went just now (the message is
// queued all the same, MOSQ_ERR_NO_CONN) on "t/once" the first time, and as
// it refuses for good (a packet above the broker's maximum) on "t/refused".
int publish_with_refusals(struct mosquitto *m, int *mid, const char *topic, int len,
                          const void *payload, int qos, bool retain) {
    static std::atomic<bool> once_answered{false};
    if (std::string(topic) == "t/refused") return MOSQ_ERR_OVERSIZE_PACKET;
    int rc = mqtt_real_lib().publish(m, mid, topic, len, payload, qos, retain);
    if (rc == MOSQ_ERR_SUCCESS && std::string(topic) == "t/once" && !once_answered.exchange(true))
        return MOSQ_ERR_NO_CONN;
    return rc;
}

// A message that can never be sent does not wait at the head of what the
// agent has published: a topic the library refuses is refused at once, one
// it refuses only when the message is handed over is dropped then, and the
// messages behind both go out as soon as the link is back. Only a missing
// link holds a message back, and a message the library kept for the next
// connect is not given to it twice.
TEST_F(Link, OnlyAMissingLinkHoldsAMessageBack) {
    static MqttLib lib = mqtt_real_lib();
    lib.publish = publish_with_refusals;
    mqtt_set_lib(&lib);
    MqttProbe cloud(broker.port(), "cloud");
    cloud.subscribe("t/#");
    connect();
    mqtt_drop_link();  // down until asked again, the broker and the probe stay
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 0; }));
    CapturedOutput output;
    const unsigned long refused = mqtt_session::pending().refused;
    EXPECT_EQ(mqtt_send_msg("s1", nullptr, "bad/+", 2), MOSQ_ERR_INVAL);
    EXPECT_EQ(mqtt_send_msg("s2", nullptr, "bad/+", 2), MOSQ_ERR_INVAL);
    EXPECT_EQ(mqtt_send_msg("big", nullptr, "t/refused", 3), MOSQ_ERR_SUCCESS);  // held
    EXPECT_EQ(mqtt_send_msg("once", nullptr, "t/once", 4), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mqtt_send_msg("hb1", "logger", nullptr, 3), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mqtt_session::pending().held, 3u);
    ASSERT_EQ(mqtt_session::reconnect(), 0);
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 1; }));
    EXPECT_EQ(mqtt_send_msg("hb2", "logger", nullptr, 3), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(wait_until([&] { return cloud.heard().size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more comes
    std::string out = output.take();
    std::vector<std::string> heard;
    for (const auto &h : cloud.heard()) heard.push_back(h.topic + " " + h.payload);
    EXPECT_EQ(heard, (std::vector<std::string>{"t/once once", "t/logger hb1", "t/logger hb2"}));
    EXPECT_EQ(mqtt_session::pending().held, 0u);
    EXPECT_EQ(mqtt_session::pending().refused, refused + 3);
    // One line per kind: the second "bad/+" only counts toward the next.
    EXPECT_EQ(count_of(out, "publish refused (invalid topic): bad/+\n"), 1u) << out;
    EXPECT_EQ(count_of(out, std::string("publish refused (") +
                                mosquitto_strerror(MOSQ_ERR_OVERSIZE_PACKET) + "): t/refused\n"),
              1u)
        << out;
}

// A retained message is the broker's memory of an earlier request or
// answer: it is never taken for the join or configure response nor queued
// as a request, however often the broker hands it over; the first of each
// session is printed. A live message is taken as before.
TEST_F(Link, ARetainedMessageIsNeverTakenForARequestOrAnAnswer) {
    MqttProbe cloud(broker.port(), "cloud");
    cloud.publish("t/sub", "{\"type\":2}", 1, true);
    CapturedOutput output;
    connect();
    ASSERT_TRUE(wait_until([] { return mqtt_retained_ignored() == 1; }));
    EXPECT_EQ(AP_STATE.load(), AP_NOT_JOINED);
    cloud.publish("t/sub", "join-ok");
    ASSERT_TRUE(wait_until([] { return AP_STATE.load() == AP_JOINED; }));

    AP_STATE = AP_CONFIGURED;
    for (int reconnect = 0; reconnect < 2; ++reconnect) {  // each hands it over again
        mqtt_drop_link();
        ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 0; }));
        ASSERT_EQ(mqtt_session::reconnect(), 0);
        ASSERT_TRUE(wait_until([&] { return mqtt_retained_ignored() == 2u + reconnect; }));
    }
    cloud.publish("t/sub", "live");
    ASSERT_TRUE(wait_until([&] { return queued() == 1; }));
    EXPECT_EQ(last_queued(), "live");
    mqtt_clean();
    connect();  // a new session
    ASSERT_TRUE(wait_until([] { return mqtt_retained_ignored() == 1; }));
    std::string out = output.take();
    EXPECT_EQ(count_of(out, "retained message ignored\n"), 2u) << out;
    ScriptLock lock(lua_mutex);
    EXPECT_EQ(lua_strings("calls"), std::vector<std::string>{"join:join-ok"});
}

}  // namespace
}  // namespace ostrel_test
