// The station list and file brought back to the driver's station tables
// after the netlink socket lost events.
#include <pthread.h>

#include <fstream>

#include "locks.h"
#include "station_test_support.h"

namespace station_test {
namespace {

using StationResync = StationTest;

Mac mac_n(uint8_t n) {
    return {0x02, 0x00, 0x00, 0x00, 0x00, n};
}

Event join_of(uint8_t n, int32_t radio = 1, uint8_t wlan = 0) {
    Event e;
    e.mac = mac_n(n);
    e.ip = {10, 0, 0, n};
    e.radio = radio;
    e.wlan = wlan;
    return e;
}

Entry entry_of(uint8_t n) {
    Entry e;
    e.mac = mac_n(n);
    e.uptime = 1000u + n;
    return e;
}

NLnode *record_of(uint8_t n) {
    for (NLnode *p = NLhead->next; p; p = p->next)
        if (p->mac[5] == n && p->mac[0] == 0x02) return p;
    return nullptr;
}

// Each way the list can differ from the driver, in one list: the resync
// applies the event that was lost, by the list's own rules.
TEST_F(StationResync, EachDifferenceTakesTheEventThatWasLost) {
    deliver(join_of(1));        // reported, still listed: stays
    deliver(join_of(2));        // reported, gone: left, to report
    deliver(join_of(3, 1, 1));  // never reported, gone: removed
    deliver(join_of(4));        // left unreported, listed again: back, nothing to report
    {
        MutexLock lock(netlink_mutex);
        record_of(1)->type = kStationReported;
        record_of(2)->type = kStationReported;
        record_of(4)->type = kStationLeft;
    }
    // 5 has a line from before a reset; 6 has none. 7 has a stray line.
    std::ofstream(file_, std::ios::app) << "R:2 W:0 mac:02:00:00:00:00:05 ip:10.0.0.55\n"
                                           "R:1 W:2 mac:02:00:00:00:00:07 ip:10.0.0.77\n";
    driver().tables["ath0"] = table_of({entry_of(1), entry_of(4), entry_of(6)});
    driver().tables["ath1"] = table_of({entry_of(5)});
    shell.clear();
    STAflag = 0;

    nl_resync_stations();

    MutexLock lock(netlink_mutex);
    EXPECT_EQ(records().size(), 5u);
    EXPECT_EQ(record_of(1)->type, kStationReported);
    EXPECT_EQ(record_of(2)->type, kStationLeft);
    EXPECT_EQ(record_of(3), nullptr);
    EXPECT_EQ(record_of(4)->type, kStationReported);
    ASSERT_NE(record_of(5), nullptr);
    EXPECT_EQ(record_of(5)->type, kStationJoined);
    EXPECT_STREQ(record_of(5)->staip, "10.0.0.55");
    EXPECT_EQ(record_of(5)->radioid, 2);
    EXPECT_EQ(record_of(5)->usrlist->uptime, 1005u) << "its first sample, as a join's";
    ASSERT_NE(record_of(6), nullptr);
    EXPECT_EQ(record_of(6)->type, kStationJoined);
    EXPECT_STREQ(record_of(6)->staip, "0.0.0.0");
    EXPECT_EQ(STAflag.load(), 1);
    EXPECT_EQ(log_messages().back(),
              "station events lost, resynchronised from the driver: 2 gone, 3 added");
    const std::string file = station_file();
    for (const char *key : {"R:1 W:0 mac:02:00:00:00:00:02", "R:1 W:1 mac:02:00:00:00:00:03",
                            "R:1 W:2 mac:02:00:00:00:00:07"})
        EXPECT_EQ(file.find(key), std::string::npos) << key << " in\n" << file;
    for (const char *line : {"R:1 W:0 mac:02:00:00:00:00:04 ip:10.0.0.4\n",
                             "R:2 W:0 mac:02:00:00:00:00:05 ip:10.0.0.55\n",
                             "R:1 W:0 mac:02:00:00:00:00:06 ip:0.0.0.0\n"})
        EXPECT_NE(file.find(line), std::string::npos) << line << " in\n" << file;
}

// A station whose join was lost has no known address: its next event, which
// carries the address, is its own (a leave reports it gone, a join tells
// the address), not a station of its own.
TEST_F(StationResync, ARecordOfUnknownAddressTakesTheAddressOfItsNextEvent) {
    driver().tables["ath0"] = table_of({entry_of(1), entry_of(2)});
    nl_resync_stations();
    {
        MutexLock lock(netlink_mutex);
        ASSERT_EQ(records().size(), 2u);
        EXPECT_TRUE(record_of(1)->address_unknown);
        record_of(1)->type = kStationReported;
    }
    Event leave = join_of(1);
    leave.type = sl::kEventLeave;
    deliver(leave);
    deliver(join_of(2));
    MutexLock lock(netlink_mutex);
    ASSERT_EQ(records().size(), 2u);
    EXPECT_EQ(record_of(1)->type, kStationLeft);
    EXPECT_STREQ(record_of(1)->staip, "10.0.0.1");
    EXPECT_EQ(record_of(2)->type, kStationJoined);
    EXPECT_STREQ(record_of(2)->staip, "10.0.0.2");
    EXPECT_FALSE(record_of(2)->address_unknown);
}

TEST_F(StationResync, ListAndDriverAlikeChangeNothingButTheLogLine) {
    deliver(join_of(1));
    driver().tables["ath0"] = table_of({entry_of(1)});
    const std::string before = station_file();
    shell.clear();
    nl_resync_stations();
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(shell.commands().empty());
    EXPECT_EQ(station_file(), before);
    EXPECT_EQ(log_messages().back(),
              "station events lost, resynchronised from the driver: 0 gone, 0 added");
}

// The station thread meets ENOBUFS: it handles what the socket still holds,
// resyncs, and listens on; only a failing receive ends it.
TEST_F(StationResync, TheThreadResyncsOnALossAndListensOn) {
    Event gone = join_of(1), after = join_of(2);
    driver().tables["ath0"] = table_of({entry_of(2), entry_of(3)});
    driver().messages = {event_message(gone), wifi_fake::kOverrun, event_message(after)};
    testing::internal::CaptureStdout();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, _nl_thread_main, nullptr), 0);
    ASSERT_TRUE(driver().wait_for([&] { return driver().closed; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "-------------netlink error!-------------\n")
        << "once, when the messages ran out";
    MutexLock lock(netlink_mutex);
    EXPECT_EQ(record_of(1), nullptr);
    ASSERT_NE(record_of(2), nullptr);
    ASSERT_NE(record_of(3), nullptr);
    EXPECT_EQ(log_messages().back(),
              "station events lost, resynchronised from the driver: 1 gone, 1 added");
}

}  // namespace
}  // namespace station_test
