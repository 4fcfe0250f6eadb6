// The station thread's shared parts, apart from either agent: the station
// file in both line formats, and the receive and decode steps with an
// agent's callbacks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "planted.h"
#include "shell_recorder.h"
#include "station_file.h"
#include "station_source.h"
#include "wifi_fake.h"

namespace {

using wifi_fake::Event;
using wifi_fake::event_message;
using wifi_fake::FakeDriver;

const uint8_t kMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

class StationFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test runs in a process of its own, beside others (ctest -j).
        path_ = std::string(::testing::TempDir()) + "station_file_test_sta_mac_ip." +
                std::to_string(getpid());
        std::remove(path_.c_str());
        station_file_set_path(path_.c_str());
    }
    void TearDown() override {
        station_file_set_path(nullptr);
        std::remove(path_.c_str());
    }
    std::string contents() const { return sandbox::slurp(path_); }
    std::string path_;
    plat::ShellRecorder shell_;
};

TEST_F(StationFileTest, EachFormatWritesItsLineAndRemovesByItsKey) {
    const StationLine station{2, 3, kMac, "10.0.0.7"};
    struct Case {
        StationLineFormat format;
        const char *line;
        const char *key;
    } cases[] = {
        {StationLineFormat::kMacIp, "mac:00:1a:2b:3c:4d:5e ip:10.0.0.7\n", "mac:00:1a:2b:3c:4d:5e"},
        {StationLineFormat::kRadioWlanMacIp, "R:2 W:3 mac:00:1a:2b:3c:4d:5e ip:10.0.0.7\n",
         "R:2 W:3 mac:00:1a:2b:3c:4d:5e"},
    };
    // Another station on the same radio and WLAN, its MAC one byte apart.
    const uint8_t other_mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
    const StationLine other{2, 3, other_mac, "10.0.0.8"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        std::remove(path_.c_str());
        station_file_append({c.format, "error"}, station);
        station_file_append({c.format, "error"}, station);  // appended, not replaced
        EXPECT_EQ(contents(), std::string(c.line) + c.line);
        station_file_append({c.format, "error"}, other);
        const std::string other_line = station_file_line(c.format, other);
        station_file_drop_line(c.format, station);  // both of its lines, not the other's
        EXPECT_EQ(contents(), other_line);
        station_file_append({c.format, "error"}, station);
        station_file_drop_mac(kMac);
        EXPECT_EQ(contents(), other_line);
        // Removed as sed -i does, without the shell; a last line without its
        // newline is kept as it is.
        std::ofstream(path_, std::ios::app) << "kept without newline";
        station_file_drop_mac(other_mac);
        EXPECT_EQ(contents(), "kept without newline");
        EXPECT_TRUE(shell_.commands().empty());
    }
}

// /tmp is everyone's: a link, FIFO or directory planted at the station file
// is refused with one line (until the reason changes), never written through
// (nor waited on), and the link's target keeps its text; both the append and
// the removal of a line.
TEST_F(StationFileTest, APlantedStationFileIsRefusedAndItsTargetUntouched) {
    const std::string target = path_ + ".root-only";
    const StationLine station{1, 0, kMac, "10.0.0.7"};
    for (const planted::Case &c : planted::kCases) {
        SCOPED_TRACE(c.name);
        std::remove(path_.c_str());
        station_file_append({StationLineFormat::kMacIp, "error\n"}, station);  // taken again
        planted::plant(c.kind, path_, target);
        testing::internal::CaptureStdout();
        station_file_append({StationLineFormat::kMacIp, "save sta mac ip error\n"}, station);
        station_file_drop_mac(kMac);
        station_file_append({StationLineFormat::kMacIp, "save sta mac ip error\n"}, station);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "station file " + path_ + " refused: " + c.reason +
                      "\nsave sta mac ip error\nsave sta mac ip error\n");
        EXPECT_TRUE(planted::still_planted(c.kind, path_, target));
        EXPECT_TRUE(station_file_read().empty());
    }
    std::filesystem::remove_all(path_);
    std::remove(target.c_str());
}

TEST_F(StationFileTest, AFileOfAnotherUserOrWithASecondLinkIsRefused) {
    const StationLine station{1, 0, kMac, "10.0.0.7"};
    std::ofstream(path_) << "mac:00:1a:2b:3c:4d:5e ip:10.0.0.7\n";
    const std::string link = path_ + ".link";
    ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
    testing::internal::CaptureStdout();
    station_file_drop_mac(kMac);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "station file " + path_ + " refused: 2 links\n");
    EXPECT_EQ(contents(), "mac:00:1a:2b:3c:4d:5e ip:10.0.0.7\n");
    std::remove(link.c_str());
    if (geteuid() != 0) return;
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    testing::internal::CaptureStdout();
    station_file_append({StationLineFormat::kMacIp, "save sta mac ip error\n"}, station);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "station file " + path_ + " refused: owned by uid 65534\nsave sta mac ip error\n");
    EXPECT_EQ(contents(), "mac:00:1a:2b:3c:4d:5e ip:10.0.0.7\n");
}

TEST_F(StationFileTest, TheFileIsCreatedAndRewrittenWithTheFixedMode) {
    const mode_t old = umask(0);
    station_file_append({StationLineFormat::kMacIp, "error"}, {1, 0, kMac, "10.0.0.7"});
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    chmod(path_.c_str(), 0666);
    station_file_drop_mac(kMac);
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    umask(old);
}

TEST_F(StationFileTest, UnwritableFilePrintsTheAgentsErrorTextAsItIs) {
    station_file_set_path((path_ + ".missing/sta_mac_ip").c_str());
    for (const char *text : {"save sta mac ip error", "save sta mac ip error\n"}) {
        testing::internal::CaptureStdout();
        station_file_append({StationLineFormat::kMacIp, text}, {1, 0, kMac, "10.0.0.7"});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
    }
}

TEST_F(StationFileTest, LinesReadBackInBothFormatsOthersPassedOver) {
    std::ofstream(path_) << "R:1 W:0 mac:00:1a:2b:3c:4d:5e ip:10.0.0.7\n"
                            "mac:02:00:00:00:00:01 ip:0.0.0.0\n"
                            "something else\n"
                            "mac:02:00:00:00:00:02 ip:10.0.0.8 trailing\n"
                            "R:x W:0 mac:02:00:00:00:00:03 ip:10.0.0.9\n"
                         << "mac:02:00:00:00:00:04 ip:" << std::string(200, '1') << "\n"
                         << "R:2 W:3 mac:ff:ee:dd:cc:bb:aa ip:192.168.100.200\n"
                            "mac:02:00:00:00:00:05 ip:10.0.0.10";  // no newline: cut short
    std::vector<StationFileEntry> lines = station_file_read();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].radioid, 1);
    EXPECT_EQ(lines[0].wlanid, 0);
    EXPECT_EQ(0, std::memcmp(lines[0].mac, kMac, 6));
    EXPECT_STREQ(lines[0].ip, "10.0.0.7");
    EXPECT_EQ(lines[1].radioid, -1);
    EXPECT_EQ(lines[1].mac[5], 1);
    EXPECT_STREQ(lines[1].ip, "0.0.0.0");
    EXPECT_EQ(lines[2].radioid, 2);
    EXPECT_EQ(lines[2].wlanid, 3);
    EXPECT_EQ(lines[2].mac[0], 0xff);
    EXPECT_STREQ(lines[2].ip, "192.168.100.200");
    std::remove(path_.c_str());
    EXPECT_TRUE(station_file_read().empty());
}

TEST(StationTableMacs, EveryEntrysMacWithinTheBoundAndTheWalksEnd) {
    wifi_fake::Entry a, b, c;
    a.mac = {1, 2, 3, 4, 5, 6};
    b.mac = {7, 8, 9, 10, 11, 12};
    b.len = 300;
    c.mac = {13, 14, 15, 16, 17, 18};
    const auto table = wifi_fake::table_of({a, b, c});
    uint8_t macs[4][6];
    ASSERT_EQ(station_table_macs(table.data(), table.size(), macs, 4), 3u);
    EXPECT_EQ(macs[1][0], 7);
    EXPECT_EQ(macs[2][5], 18);
    EXPECT_EQ(station_table_macs(table.data(), table.size(), macs, 2), 2u);
    EXPECT_EQ(station_table_macs(table.data(), table.size() - 1, macs, 4), 2u);
    c.len = 0;  // a zero length ends the walk after its entry
    const auto stuck = wifi_fake::table_of({a, c, b});
    EXPECT_EQ(station_table_macs(stuck.data(), stuck.size(), macs, 4), 2u);
}

// The agent's side of the source, recording what it was given.
std::vector<uint32_t> handled;
int receive_failures = 0;
int retries_allowed = 0;
constexpr uint32_t kResynced = 0;  // in `handled`: events_lost was called

void record_event(const StationEvent &ev) {
    handled.push_back(ev.type);
}
bool retry_while_allowed() {
    ++receive_failures;
    return receive_failures <= retries_allowed;
}
void record_resync() {
    handled.push_back(kResynced);
}
const StationSource kSource = {record_event, nullptr, retry_while_allowed, record_resync};

class StationSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        handled.clear();
        receive_failures = 0;
        retries_allowed = 0;
        FakeDriver::get().reset();
        wifi_set_driver(&wifi_fake::kFakeOps);
    }
    void TearDown() override { wifi_set_driver(nullptr); }
};

TEST_F(StationSourceTest, FailedReceivesGoToTheAgentWhichRetriesOrEnds) {
    uint8_t buf[station_layout::kRecvBufferSize];
    const auto msg = event_message(Event{});
    FakeDriver::get().failures = 3;
    FakeDriver::get().messages.push_back(msg);
    retries_allowed = 3;
    EXPECT_EQ(station_source_receive(kSource, 7, buf, sizeof buf), msg.size());
    EXPECT_EQ(receive_failures, 3);

    receive_failures = 0;
    retries_allowed = 0;  // the first failure ends it
    EXPECT_EQ(station_source_receive(kSource, 7, buf, sizeof buf), 0u);
    EXPECT_EQ(receive_failures, 1);
}

// ENOBUFS: events were lost, the socket works on. What it still holds goes to
// the agent first (a second loss among it included), then the one resync,
// then the receiving goes on; none of it is a failed receive.
TEST_F(StationSourceTest, ALossHandsOverWhatIsQueuedThenResyncsOnceAndReceivesOn) {
    uint8_t buf[station_layout::kRecvBufferSize];
    Event join, leave;
    leave.type = station_layout::kEventLeave;
    FakeDriver::get().messages = {event_message(join), wifi_fake::kOverrun, event_message(join),
                                  wifi_fake::kOverrun, event_message(leave)};
    EXPECT_GT(station_source_receive(kSource, 7, buf, sizeof buf), 0u);
    EXPECT_TRUE(handled.empty()) << "the first message is the caller's";
    EXPECT_EQ(station_source_receive(kSource, 7, buf, sizeof buf), 0u);
    EXPECT_EQ(handled, (std::vector<uint32_t>{kStationJoined, kStationLeft, kResynced}));
    EXPECT_EQ(receive_failures, 1) << "only the empty socket after the resync";
}

TEST_F(StationSourceTest, OnlyJoinsAndLeavesReachTheAgent) {
    Event join, leave, other_type, not_zero;
    leave.type = station_layout::kEventLeave;
    other_type.type = 3;
    not_zero.zero = 1;
    for (const Event &e : {join, other_type, not_zero, leave}) {
        const auto m = event_message(e);
        station_source_deliver(kSource, m.data(), m.size());
    }
    EXPECT_EQ(handled, (std::vector<uint32_t>{kStationJoined, kStationLeft}));
}

}  // namespace
