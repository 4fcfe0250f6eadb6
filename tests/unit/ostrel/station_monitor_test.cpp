/*
 * Tests the station monitor's handling of join and leave events: each test points the station file
 * into a fresh temporary directory, installs the fake driver and makes sure a zeroed list head
 * exists, then feeds encoded events to nl_handle_message. It then checks the queued NLnode
 * records, the station file's lines and the commands the shell recorder saw. The head node is a
 * sentinel that is never counted, so records are read from NLhead->next. TearDown clears the list
 * and unhooks the driver and the file path, so no test sees another's state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell_recorder.h"
#include "station_monitor.h"
#include "vclock.h"
#include "wifi_fake.h"
#include "files.h"

namespace {

using namespace wifi_fake;

class StationMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrel-station-XXXXXX";
        // mkdtemp fills the XXXXXX of tmpl in place, so on success the filled template becomes the
        // directory's path.
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        file_ = dir_ + "/sta_mac_ip";
        station_file_set_path(file_.c_str());
        driver().reset();
        wifi_set_driver(&kFakeOps);
        // The head is allocated once and kept for the whole run: TearDown clears only the nodes
        // behind it, and calloc leaves its next pointer null.
        if (!NLhead) NLhead = static_cast<NLnode *>(std::calloc(1, sizeof(NLnode)));
    }
    void TearDown() override {
        NLlistclear(NLhead);
        wifi_set_driver(nullptr);
        station_file_set_path(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static FakeDriver &driver() { return FakeDriver::get(); }
    // Hands the encoded message straight to the parser, as if it had come off the netlink socket.
    static void deliver(const Event &e) {
        Bytes m = event_message(e);
        nl_handle_message(m.data(), m.size());
    }
    // The pointers are only valid until the list is cleared or a node is deleted.
    static std::vector<NLnode *> records() {
        std::vector<NLnode *> out;
        for (NLnode *p = NLhead->next; p; p = p->next) out.push_back(p);
        return out;
    }
    std::string station_file() const { return sandbox::slurp(file_); }

    plat::ShellRecorder shell;
    std::string dir_, file_;
};

// Worked example: seed 10 gives rxbytes 0x10000000A, txbytes 20, rxrate 30, txrate 40 and uptime
// 50, which are the figures the join test expects.
Entry figures(const Mac &mac, uint32_t seed) {
    Entry e;
    e.mac = mac;
    e.rssi = 0xC8;  // -56 as a signed byte
    e.kbps = 0;
    e.rate_index = 3;
    e.rate_byte = 0x6C;  // 54 Mbit/s
    // Puts a bit above the low 32 bits, so a record that kept only 32 bits would show just the
    // seed.
    e.rxbytes = 0x100000000ull + seed;
    e.txbytes = 2 * seed;
    e.rxrate = 3 * seed;
    e.txrate = 4 * seed;
    e.uptime = 5 * seed;
    return e;
}

TEST_F(StationMonitorTest, JoinQueuesOneRecordWithTheDriverFiguresAndAddsTheFileLine) {
    Event join;
    join.radio = 2;
    join.wlan = 3;
    // The first entry has another MAC, so the monitor must match join.mac and take the second
    // entry's seed-10 figures.
    driver().tables["ath13"] = table_of({figures({9, 9, 9, 9, 9, 9}, 1), figures(join.mac, 10)});
    deliver(join);
    ASSERT_EQ(records().size(), 1u);
    const NLnode &r = *records()[0];
    EXPECT_EQ(r.type, 1u);
    EXPECT_STREQ(r.mac, "00:1a:2b:3c:4d:5e");
    EXPECT_STREQ(r.staip, "192.168.1.20");
    EXPECT_EQ(r.radioid, 2);
    EXPECT_EQ(r.wlanid, 3);
    EXPECT_STREQ(r.ssid, "guest");
    EXPECT_STREQ(r.extra, "x");
    EXPECT_STREQ(r.hostname, "phone");
    EXPECT_EQ(r.rxbytes, 0x10000000Aull);
    EXPECT_EQ(r.txbytes, 20u);
    EXPECT_EQ(r.rxrate, 30u);
    EXPECT_EQ(r.txrate, 40u);
    EXPECT_EQ(r.uptime, 50u);
    EXPECT_EQ(r.rssi, -56);
    EXPECT_EQ(r.phyrate, 54);
    // One driver query per join, and only for this event's interface.
    EXPECT_EQ(driver().asked, std::vector<std::string>{"ath13"});
    EXPECT_EQ(station_file(), "mac:00:1a:2b:3c:4d:5e ip:192.168.1.20\n");
    EXPECT_TRUE(shell.commands().empty());
}

TEST_F(StationMonitorTest, LeaveQueuesASecondRecordAndRemovesTheMacLines) {
    Event e;
    deliver(e);
    deliver(e);  // a second join keeps both lines until the leave
    e.type = 2;
    deliver(e);
    ASSERT_EQ(records().size(), 3u);
    EXPECT_EQ(records()[2]->type, 2u);
    EXPECT_EQ(records()[2]->rxbytes, 0u);  // the driver no longer lists it
    // Both join lines for the MAC go with the single leave.
    EXPECT_EQ(station_file(), "");
    EXPECT_TRUE(shell.commands().empty());
}

TEST_F(StationMonitorTest, StationsWhoseMacsBeginWithZeroGetTheirOwnFigures) {
    Event a, b;
    b.mac = {0x00, 0x99, 0x88, 0x77, 0x66, 0x55};
    // Both MACs begin with 0x00; txrate 4 (seed 1) and 8 (seed 2) show that each record found its
    // own entry and not the first one.
    driver().tables["ath0"] = table_of({figures(a.mac, 1), figures(b.mac, 2)});
    deliver(a);
    deliver(b);
    ASSERT_EQ(records().size(), 2u);
    EXPECT_EQ(records()[0]->txrate, 4u);
    EXPECT_EQ(records()[1]->txrate, 8u);
}

TEST_F(StationMonitorTest, FullListQueuesNothingButKeepsTheFile) {
    for (int i = 0; i < NL_LIST_MAX; ++i) deliver(Event{});
    // With the file gone, the late event's line is the only one left, which shows the file is
    // still written when the list is full.
    std::filesystem::remove(file_);
    Event late;
    late.mac[5] = 0x77;
    deliver(late);
    EXPECT_EQ(records().size(), static_cast<size_t>(NL_LIST_MAX));
    EXPECT_EQ(station_file(), "mac:00:1a:2b:3c:4d:77 ip:192.168.1.20\n");
}

TEST_F(StationMonitorTest, IgnoredEventsChangeNeitherListNorFile) {
    Event nonzero;
    // A nonzero zero field, like an unknown type 3, makes the event be ignored.
    nonzero.zero = 1;
    Event other;
    other.type = 3;
    deliver(nonzero);
    deliver(other);
    uint8_t too_short[20] = {};
    nl_handle_message(too_short, sizeof too_short);  // reads as zeros: type 0
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_TRUE(shell.commands().empty());
}

TEST_F(StationMonitorTest, LongHostNameIsStoredAsItsFirstThirtyThreeCharacters) {
    Event e;
    e.hostname = std::string(40, 'h');
    deliver(e);
    ASSERT_EQ(records().size(), 1u);
    // 40 characters in, the first 33 kept.
    EXPECT_EQ(std::string(records()[0]->hostname), std::string(33, 'h'));
}

TEST_F(StationMonitorTest, RecordKeepsZeroFiguresWhenTheDriverCannotTell) {
    Event bad_radio;
    bad_radio.radio = 3;
    Event bad_wlan;
    bad_wlan.wlan = 4;
    Event zero_length;  // an entry of length 0 ends the walk
    Entry stuck = figures({1, 2, 3, 4, 5, 6}, 1);
    // With length 0 the walk stops here, so the later entry that carries zero_length's own MAC is
    // never reached.
    stuck.len = 0;
    driver().tables["ath0"] = table_of({stuck, figures(zero_length.mac, 3)});
    deliver(bad_radio);
    deliver(bad_wlan);
    deliver(zero_length);
    // Makes the table query fail: the monitor prints the message and still queues a record, with
    // zero figures.
    driver().table_result = kTableIoctlFailed;
    testing::internal::CaptureStdout();
    deliver(Event{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to get station information\n");
    ASSERT_EQ(records().size(), 4u);
    // With these small figures a zero sum means none was filled; the radio id names the record
    // that failed.
    for (NLnode *r : records()) EXPECT_EQ(r->uptime + r->txrate + r->rxbytes, 0u) << r->radioid;
    // Only the last two events query the driver: radio 3 and wlan 4 are turned away before any
    // query.
    EXPECT_EQ(driver().asked, (std::vector<std::string>{"ath0", "ath0"}));
}

TEST_F(StationMonitorTest, DeleteTakesTheOldestAndRefusesOutOfRange) {
    Event a, b;
    b.mac[5] = 1;
    deliver(a);
    deliver(b);
    testing::internal::CaptureStdout();
    // Index 0 is refused with a message and a return of 1, as is index 3 on a two-node list; index
    // 1 removes the oldest node.
    EXPECT_EQ(NLlistdelete(NLhead, 0), 1);
    EXPECT_EQ(NLlistdelete(NLhead, 3), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "index must > 1\nlist only 2 Node\n");
    EXPECT_EQ(NLlistdelete(NLhead, 1), 0);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_STREQ(records()[0]->mac, "00:1a:2b:3c:4d:01");
}

// After lost events: a line of a MAC the driver no longer lists is a leave
// (queued, its lines dropped); a station the driver lists without a line is
// a join (queued with the driver's figures, its line "ip:0.0.0.0"); a MAC
// with several lines keeps its newest; a station on two radios joins once.
TEST_F(StationMonitorTest, ResyncQueuesTheLostEventsAndBringsTheFileToTheDriver) {
    // The 02 MAC has two lines and the newer one must win; 03 is missing from every table, so it
    // reads as a lost leave.
    std::ofstream(file_) << "mac:02:00:00:00:00:01 ip:10.0.0.1\n"
                            "mac:02:00:00:00:00:02 ip:10.0.0.2\n"
                            "mac:02:00:00:00:00:03 ip:10.0.0.3\n"
                            "mac:02:00:00:00:00:02 ip:10.0.0.22\n";
    const Mac one{2, 0, 0, 0, 0, 1}, two{2, 0, 0, 0, 0, 2}, four{2, 0, 0, 0, 0, 4};
    driver().tables["ath0"] = table_of({figures(one, 1), figures(two, 2)});
    // MAC four is listed on two interfaces but must be queued only once, with radio 1 and wlan 1.
    driver().tables["ath01"] = table_of({figures(four, 4)});
    driver().tables["ath1"] = table_of({figures(four, 4)});
    testing::internal::CaptureStdout();
    nl_resync_stations();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "station events lost, resynchronised from the driver: 1 gone, 1 added\n");
    ASSERT_EQ(records().size(), 2u);
    const NLnode &leave = *records()[0];
    EXPECT_EQ(leave.type, 2u);
    EXPECT_STREQ(leave.mac, "02:00:00:00:00:03");
    EXPECT_STREQ(leave.staip, "10.0.0.3");
    EXPECT_EQ(leave.radioid, 0);
    const NLnode &join = *records()[1];
    EXPECT_EQ(join.type, 1u);
    EXPECT_STREQ(join.mac, "02:00:00:00:00:04");
    EXPECT_STREQ(join.staip, "0.0.0.0");
    EXPECT_EQ(join.radioid, 1);
    EXPECT_EQ(join.wlanid, 1);
    // 5 × seed 4 from figures(four, 4).
    EXPECT_EQ(join.uptime, 20u) << "the driver's figures";
    EXPECT_EQ(station_file(),
              "mac:02:00:00:00:00:01 ip:10.0.0.1\n"
              "mac:02:00:00:00:00:02 ip:10.0.0.22\n"  // its newest line, alone
              "mac:02:00:00:00:00:04 ip:0.0.0.0\n");
}

TEST_F(StationMonitorTest, FailingReceiveBacksOffInsteadOfSpinning) {
    plat::VirtualClock clock;
    driver().failures = 5;
    driver().messages.push_back(event_message(Event{}));
    uint8_t buf[station_layout::kRecvBufferSize];
    // Each of the five failed receives adds one virtual sleep, half a second in all, before the
    // queued message comes back with its full size.
    std::size_t n = nl_receive_message(7, buf, sizeof buf);
    EXPECT_EQ(n, station_layout::kNlHeaderSize + station_layout::kEventPayloadSize);
    EXPECT_EQ(clock.sleeps(), 5u);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 0.5);
}

}  // namespace
