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
#include "mqtt_probe.h"
#include "mqtt_session.h"
#include "ostrel_fixture.h"
#include "states.h"
#include "vclock.h"

namespace ostrel_test {
namespace {

using sandbox::Broker;
using sandbox::MqttProbe;
using sandbox::wait_until;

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

}  // namespace
}  // namespace ostrel_test
