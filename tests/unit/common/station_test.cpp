// The station thread's shared parts, apart from either agent: the station
// file in both line formats, and the receive and decode steps with an
// agent's callbacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_recorder.h"
#include "station_file.h"
#include "station_source.h"
#include "wifi_fake.h"
#include "files.h"

namespace {

using wifi_fake::Event;
using wifi_fake::event_message;
using wifi_fake::FakeDriver;

const uint8_t kMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

class StationFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = std::string(::testing::TempDir()) + "station_file_test_sta_mac_ip";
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
    for (const Case &c : cases) {
        std::remove(path_.c_str());
        shell_.clear();
        station_file_append({c.format, "error"}, station);
        station_file_append({c.format, "error"}, station);  // appended, not replaced
        EXPECT_EQ(contents(), std::string(c.line) + c.line);
        station_file_drop_line(c.format, station);
        station_file_drop_mac(kMac);
        EXPECT_EQ(shell_.commands(),
                  (std::vector<std::string>{"sed -i '/" + std::string(c.key) + "/d' " + path_,
                                            "sed -i '/00:1a:2b:3c:4d:5e/d' " + path_}));
    }
}

TEST_F(StationFileTest, UnwritableFilePrintsTheAgentsErrorTextAsItIs) {
    station_file_set_path((path_ + ".missing/sta_mac_ip").c_str());
    for (const char *text : {"save sta mac ip error", "save sta mac ip error\n"}) {
        testing::internal::CaptureStdout();
        station_file_append({StationLineFormat::kMacIp, text}, {1, 0, kMac, "10.0.0.7"});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
    }
}

// The agent's side of the source, recording what it was given.
std::vector<uint32_t> handled;
int receive_failures = 0;
int retries_allowed = 0;

void record_event(const StationEvent &ev) {
    handled.push_back(ev.type);
}
bool retry_while_allowed() {
    ++receive_failures;
    return receive_failures <= retries_allowed;
}
const StationSource kSource = {record_event, nullptr, retry_while_allowed};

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
