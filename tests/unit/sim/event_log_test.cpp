// The event log: counts by AP, kind and direction; a log that keeps
// nothing still shows every event; the watcher may read the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_log.h"

namespace {

sim::SimEvent event(bool from_ap, const std::string &sn, const std::string &kind) {
    return {from_ap, sn, "t/" + sn, kind, "{}"};
}

TEST(EventLog, CountsTheEventsOfOneApKindAndDirection) {
    sim::EventLog log(true);
    log.record(event(true, "AB12", "join"));
    log.record(event(false, "AB12", "join_resp"));
    log.record(event(true, "AB12", "join"));
    log.record(event(true, "CD34", "join"));
    EXPECT_EQ(log.count("AB12", "join", true), 2u);
    EXPECT_EQ(log.count("AB12", "join_resp", false), 1u);
    EXPECT_EQ(log.count("AB12", "join_resp", true), 0u);
    EXPECT_EQ(log.count("CD34", "join", true), 1u);
    EXPECT_EQ(log.events().size(), 4u);
}

TEST(EventLog, AWatcherSeesEveryEventAndMayReadTheLog) {
    for (bool keep : {true, false}) {
        sim::EventLog log(keep);
        std::vector<size_t> seen;  // the log's size as each event is watched
        log.watch([&](const sim::SimEvent &) { seen.push_back(log.events().size()); });
        log.record(event(true, "AB12", "heartbeat"));
        log.record(event(false, "AB12", "heartbeat_resp"));
        const std::vector<size_t> expected =
            keep ? std::vector<size_t>{1, 2} : std::vector<size_t>{0, 0};
        EXPECT_EQ(seen, expected) << keep;
        EXPECT_EQ(log.count("AB12", "heartbeat", true), keep ? 1u : 0u);
    }
}

}  // namespace
