// What a publish may carry before anything is queued, and the paced line an
// agent writes for one refused for good (in virtual time).
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>

#include "mqtt_session.h"
#include "publish_refusal.h"
#include "vclock.h"

namespace {

TEST(PublishCheck, TopicsTheLibraryRefusesAreKnownBeforeAnythingIsQueued) {
    struct Case {
        std::string topic;
        int rc;
    } cases[] = {
        {"ostrel/AB12/logger", MOSQ_ERR_SUCCESS},
        {"a/\xc3\xa9t\xc3\xa9", MOSQ_ERR_SUCCESS},  // UTF-8 is fine
        {"$SYS/x", MOSQ_ERR_SUCCESS},                // the library's rule; the scripts' is theirs
        {"", MOSQ_ERR_INVAL},
        {"bad/+", MOSQ_ERR_INVAL},
        {"bad/#", MOSQ_ERR_INVAL},
        {"a+b/c", MOSQ_ERR_INVAL},  // a wildcard anywhere, not only a whole level
        {std::string(65536, 'a'), MOSQ_ERR_INVAL},
        {std::string(65535, 'a'), MOSQ_ERR_SUCCESS},
        {"a/\xff", MOSQ_ERR_MALFORMED_UTF8},
        {"a/\xc3", MOSQ_ERR_MALFORMED_UTF8},        // cut short
        {"a/\xed\xa0\x80", MOSQ_ERR_MALFORMED_UTF8},  // a surrogate
        {"a/\x01", MOSQ_ERR_MALFORMED_UTF8},          // a control character
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mqtt_session::check_topic(c.topic.c_str()), c.rc) << c.topic.substr(0, 20);
        // The library's own verdict where it has one (it takes no empty topic).
        if (!c.topic.empty()) {
            EXPECT_EQ(mosquitto_pub_topic_check(c.topic.c_str()) != MOSQ_ERR_SUCCESS ||
                          mosquitto_validate_utf8(c.topic.c_str(),
                                                  static_cast<int>(c.topic.size())) != 0,
                      c.rc != MOSQ_ERR_SUCCESS)
                << c.topic.substr(0, 20);
        }
    }
    EXPECT_EQ(mqtt_session::check_topic(nullptr), MOSQ_ERR_INVAL);
    EXPECT_EQ(mqtt_session::check_filter("ostrel/+/down"), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mqtt_session::check_filter("ostrel/#"), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mqtt_session::check_filter("ostrel/a#"), MOSQ_ERR_INVAL);
    EXPECT_EQ(mqtt_session::check_filter("a/\xff"), MOSQ_ERR_MALFORMED_UTF8);
}

TEST(PublishCheck, AMessageIsCheckedWholeAndRefusedEvenWithoutASession) {
    const std::string big(mqtt_session::kMaxOutboundPayload + 1, 'x');
    EXPECT_EQ(mqtt_session::check_publish("t", big.data(), static_cast<int>(big.size())),
              MOSQ_ERR_PAYLOAD_SIZE);
    EXPECT_EQ(mqtt_session::check_publish("t", big.data(), mqtt_session::kMaxOutboundPayload),
              MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mqtt_session::check_publish("t", nullptr, 0), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mqtt_session::check_publish("t", nullptr, 3), MOSQ_ERR_INVAL);
    EXPECT_EQ(mqtt_session::check_publish("t", "x", -1), MOSQ_ERR_INVAL);
    ASSERT_FALSE(mqtt_session::in_use());
    const unsigned long refused = mqtt_session::pending().refused;
    int mid = 7;
    EXPECT_EQ(mqtt_session::publish("bad/+", "x", 1, 1, true, &mid), MOSQ_ERR_INVAL);
    EXPECT_EQ(mid, 0);
    EXPECT_EQ(mqtt_session::publish("ok", "x", 1, 1, true, nullptr), MOSQ_ERR_NO_CONN);
    EXPECT_EQ(mqtt_session::pending().refused, refused + 1);
    EXPECT_EQ(mqtt_session::subscribe("a/b#", 0), MOSQ_ERR_INVAL);
}

class RefusalLine : public ::testing::Test {
  protected:
    void SetUp() override { publish_refusal::forget(); }
    void TearDown() override { publish_refusal::forget(); }
};

TEST_F(RefusalLine, EachReasonHasItsWordsAndTheTopicIsShownBounded) {
    plat::VirtualClock clock;
    EXPECT_EQ(publish_refusal::line("bad/+", MOSQ_ERR_INVAL), "publish refused (invalid topic): bad/+");
    EXPECT_EQ(publish_refusal::line("a/\xff\n", MOSQ_ERR_MALFORMED_UTF8),
              "publish refused (topic not UTF-8): a/??");
    EXPECT_EQ(publish_refusal::line("t", MOSQ_ERR_PAYLOAD_SIZE),
              "publish refused (payload too large): t");
    EXPECT_EQ(publish_refusal::line("t", MOSQ_ERR_OVERSIZE_PACKET),
              std::string("publish refused (") + mosquitto_strerror(MOSQ_ERR_OVERSIZE_PACKET) +
                  "): t");
    const std::string line = publish_refusal::line(std::string(70000, 'a').c_str(), MOSQ_ERR_NOMEM);
    EXPECT_EQ(line.size(), line.find("): ") + 3 + publish_refusal::kTopicShown);
}

// A peer that makes the agent refuse a publish with every request gets one
// line per kind a minute, and each line counts the refusals it stands for.
TEST_F(RefusalLine, AFloodOfOneKindGetsOneLineAMinuteThatCountsTheRest) {
    plat::VirtualClock clock;
    int lines = 0;
    std::string last;
    for (int s = 0; s < 150; ++s) {  // one refusal of each of two kinds a second
        for (int rc : {MOSQ_ERR_INVAL, MOSQ_ERR_PAYLOAD_SIZE}) {
            std::string l = publish_refusal::line("x/#", rc);
            if (l.empty()) continue;
            ++lines;
            if (rc == MOSQ_ERR_INVAL) last = l;
        }
        clock.advance(1000000);
    }
    EXPECT_EQ(lines, 6);  // at 0, 60 and 120 s, for each kind
    EXPECT_EQ(last, "publish refused (invalid topic): x/#, 59 more since the last line");
}

}  // namespace
