/*
 * Tests the inbound message queue: the list under mosqhead that deliveries fill and the run loop
 * drains. QueueTest builds on FakeMqttTest; deliver() feeds a payload to mqtt_deliver and queued()
 * reads the list back, so each test drives the delivery path and then inspects the list, the
 * script's calls table or captured stdout. Tests that open a session deliver on FakeMqtt::last,
 * and actions scheduled on the virtual clock with clock.at run while a delivery waits.
 */
#include <mosquitto.h>

#include "fake_mqtt_lib.h"
#include "locks.h"
#include "mqtt_session.h"
#include "ostrel_fixture.h"

namespace ostrel_test {
namespace {

class QueueTest : public FakeMqttTest {
  protected:
    // Starts at mosqhead->next, so the head node holds no message and is never listed.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (MosqNode *p = mosqhead->next; p; p = p->next) out.push_back(p->payload);
        return out;
    }
    // The explicit byte count lets payloads with embedded zero bytes reach mqtt_deliver whole.
    void deliver(const struct mosquitto *m, const std::string &payload) {
        mqtt_deliver(m, payload.data(), static_cast<int>(payload.size()));
    }
};

TEST_F(QueueTest, DeleteRefusesOutOfRangeIndexesWithTheirTexts) {
    EXPECT_EQ(ismosqlistnil(mosqhead), 0);
    queue("old");
    queue("new");
    // Each index outside 1..length must return 1 and print its own text: with two nodes, 0 and -1
    // fail the lower bound and 3 and 5 the upper.
    struct {
        int index;
        const char *printed;
    } refused[] = {{0, "index must > 1\n"}, {-1, "index must > 1\n"},
                   {3, "list only 2 Node\n"}, {5, "list only 2 Node\n"}};
    for (auto &c : refused) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(MosqListdelete(mosqhead, c.index), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
    // The refused deletes left both nodes; index 2 then removes "new", so indexes count from 1 in
    // insertion order.
    EXPECT_EQ(queued(), (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(MosqListdelete(mosqhead, 2), 0);
    EXPECT_EQ(queued(), std::vector<std::string>{"old"});
    EXPECT_EQ(MosqListdelete(mosqhead, 1), 0);
    // ismosqlistnil gives 0 both before any insert and after the last delete, so an emptied list
    // reads like a fresh one.
    EXPECT_EQ(ismosqlistnil(mosqhead), 0);
}

TEST_F(QueueTest, JoinAndConfigureResponsesGoToTheScriptThenMessagesAreQueued) {
    // The join parser now records its raw argument and then raises an error.
    lua("function APParseJoinResponseMessage(p) calls[#calls + 1] = p error('rejected') end");
    testing::internal::CaptureStdout();
    // AP_STATE starts at AP_NOT_JOINED, so this delivery goes to the join parser, and its zero
    // byte reaches the script argument, as the calls check shows.
    deliver(nullptr, std::string("j\0x", 3));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(AP_STATE.load(), 1);  // whatever the script made of it
    // With AP_STATE at 1, the next delivery goes to the configure parser from the base script,
    // which records "conf:c".
    deliver(nullptr, "c");
    EXPECT_EQ(AP_STATE.load(), 2);
    // Once AP_STATE is 2, a delivery is queued instead, and only the text before its zero byte is
    // kept.
    deliver(nullptr, std::string("ab\0cd", 5));
    EXPECT_EQ(lua_strings("calls"), (std::vector<std::string>{std::string("j\0x", 3), "conf:c"}));
    EXPECT_EQ(queued(), std::vector<std::string>{"ab"});
}

// Registered in the script so that a join parser can raise AP_STATE to AP_CONFIGURED while its own
// delivery is being handled.
int enter_run_now(lua_State *) {
    AP_STATE = AP_CONFIGURED;
    return 0;
}

TEST_F(QueueTest, LateJoinResponseDoesNotLowerTheState) {
    {
        ScriptLock lock(lua_mutex);
        lua_register(L, "enter_run_now", enter_run_now);
    }
    lua("function APParseJoinResponseMessage(p) enter_run_now() end");
    deliver(nullptr, "j");
    // The delivery must not bring AP_STATE back down to 1 after the parser raised it to 2.
    EXPECT_EQ(AP_STATE.load(), 2);
}

TEST_F(QueueTest, FullQueueHoldsTheMessageUntilOneIsHandled) {
    ASSERT_TRUE(mqtt_session::open("tavrin_AB12", {my_connect_callback, my_message_callback,
                                                   my_disconnect_callback}));
    AP_STATE = AP_CONFIGURED;
    // A queue at MOSQ_QUEUE_MAX makes the next delivery wait for room.
    for (int i = 0; i < MOSQ_QUEUE_MAX; ++i) queue(std::to_string(i));
    // At 2.5 virtual seconds, the oldest entry is removed under mosq_mutex.
    clock.at(2.5, [] {
        MutexLock lock(mosq_mutex);
        MosqListdelete(mosqhead, 1);
    });
    testing::internal::CaptureStdout();
    deliver(FakeMqtt::last, "late");
    std::string out = testing::internal::GetCapturedStdout();
    // If the wait checks once a virtual second, the checks at 0, 1 and 2 print the line and the
    // one at 3 finds room, so "late" fills the freed slot and the length is back at the maximum.
    EXPECT_EQ(out, "more than 100 messages,wait.\nmore than 100 messages,wait.\n"
                   "more than 100 messages,wait.\n");
    EXPECT_EQ(mosqlistlen(mosqhead), MOSQ_QUEUE_MAX);
    EXPECT_EQ(queued().back(), "late");
}

TEST_F(QueueTest, FullQueueWaitEndsWhenTheLinkOrTheSessionIsGone) {
    ASSERT_TRUE(mqtt_session::open("tavrin_AB12", {my_connect_callback, my_message_callback,
                                                   my_disconnect_callback}));
    AP_STATE = AP_CONFIGURED;
    for (int i = 0; i < MOSQ_QUEUE_MAX; ++i) queue(std::to_string(i));
    // The link flag drops at 1.5 s; the wait sees it at its 2 s check, drops the message and
    // returns, so elapsed is exactly 2.
    clock.at(1.5, [] { mqtt_connect = 0; });
    testing::internal::CaptureStdout();
    deliver(FakeMqtt::last, "lost");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("dropped"), std::string::npos);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 2);

    mqtt_connect = 1;
    // The session ends at 3.5 s and the wait ends at its 4 s check; neither "lost" is queued, so
    // the last entry is still "99".
    clock.at(3.5, [] { mqtt_session::end(); });
    deliver(FakeMqtt::last, "lost");
    EXPECT_DOUBLE_EQ(clock.elapsed(), 4);
    EXPECT_EQ(queued().back(), "99");
}

TEST_F(QueueTest, OversizedPayloadIsDroppedBeforeAnyCopy) {
    ASSERT_TRUE(mqtt_session::open("tavrin_AB12", {my_connect_callback, my_message_callback,
                                                   my_disconnect_callback}));
    AP_STATE = AP_CONFIGURED;
    std::string big(mqtt_session::kMaxInboundPayload + 1, 'x');
    std::string fits(mqtt_session::kMaxInboundPayload, 'y');
    // A payload one byte over kMaxInboundPayload must print something and stay out of the queue;
    // one of exactly the bound passes silently.
    for (const std::string *p : {&big, &fits}) {
        // Built by hand and given straight to my_message_callback, which deliver() does not reach.
        struct mosquitto_message msg {};
        msg.payload = const_cast<char *>(p->data());
        msg.payloadlen = static_cast<int>(p->size());
        testing::internal::CaptureStdout();
        my_message_callback(FakeMqtt::last, nullptr, &msg);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.empty(), p == &fits) << out;
    }
    EXPECT_EQ(queued(), std::vector<std::string>{fits});
}

TEST_F(QueueTest, SendPicksTheTopicByNameUnlessOneIsGiven) {
    // Without a text, the call returns 1 and nothing is published.
    EXPECT_EQ(mqtt_send_msg(nullptr, "config", nullptr, 0), 1);
    testing::internal::CaptureStdout();
    // A name outside config, event and logger, or none at all, prints the "ap send" line, returns
    // 1 and publishes nothing.
    EXPECT_EQ(mqtt_send_msg("x", "status", nullptr, 1), 1);
    EXPECT_EQ(mqtt_send_msg("y", nullptr, nullptr, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ap send : x\nap send : y\n");
    EXPECT_TRUE(capture.sent.empty());
    // The three names pick the topics read from the script settings; a topic given as the third
    // argument wins over the name.
    for (const char *name : {"config", "event", "logger"}) mqtt_send_msg("m", name, nullptr, 1);
    mqtt_send_msg("m", "config", "own/topic", 1);
    std::vector<std::string> topics;
    for (auto &p : capture.sent) topics.push_back(p.topic);
    EXPECT_EQ(topics,
              (std::vector<std::string>{"t/config", "t/event", "t/logger", "own/topic"}));
}

}  // namespace
}  // namespace ostrel_test
