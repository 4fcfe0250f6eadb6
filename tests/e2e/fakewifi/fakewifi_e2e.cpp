// The fake wireless driver as the agents meet it: a probe doing what a
// station monitor does runs in a sandbox with libfakewifi preloaded, while
// the fakewifi command drives the same folder from the host.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"
#include "station_layout.h"
#include "wait_until.h"

namespace sl = station_layout;

namespace {

// Copies v's bytes in host order over b at `at`; b must already reach at + sizeof v, because
// memcpy does not grow it.
template <typename T>
void put(std::string &b, size_t at, T v) {
    std::memcpy(&b[at], &v, sizeof v);
}

// Two lowercase digits per byte, e.g. "\x0a\x00" gives "0a00", so a failing comparison shows which
// byte differs.
std::string hex(const std::string &bytes) {
    std::string h;
    char x[3];
    for (unsigned char c : bytes) snprintf(x, sizeof x, "%02x", c), h += x;
    return h;
}

// A 296-byte station event laid out field by field.
std::string event(uint32_t type, int32_t radio, uint8_t wlan, const std::string &mac6,
                  const std::string &ip4, const std::string &ssid, const std::string &extra,
                  const std::string &host) {
    // The zero fill leaves every unset field and the tail of each string field at 0. The first
    // four bytes hold the whole length, as a netlink header does.
    std::string m(sl::kRegistrationLen, '\0');
    put<uint32_t>(m, 0, static_cast<uint32_t>(m.size()));
    // Event fields are counted from the end of the netlink header, not from the start of the
    // message.
    const size_t p = sl::kNlHeaderSize;
    put<uint32_t>(m, p + sl::kEvType, type);
    put<int32_t>(m, p + sl::kEvRadio, radio);
    m.replace(p + sl::kEvMac, 6, mac6);
    m.replace(p + sl::kEvIp, 4, ip4);
    // Strings go in without a terminator; the zero fill ends them.
    m.replace(p + sl::kEvSsid, ssid.size(), ssid);
    put<uint8_t>(m, p + sl::kEvWlan, wlan);
    m.replace(p + sl::kEvExtra, extra.size(), extra);
    m.replace(p + sl::kEvHostname, host.size(), host);
    return m;
}

const char kMac1[] = "aa:bb:cc:dd:ee:01";
const std::string kMac1Bytes("\xaa\xbb\xcc\xdd\xee\x01", 6);
const char kMac2[] = "aa:bb:cc:dd:ee:02";
// The probe reads this with strtoul base 0, and the registration carries it at offset 12.
const char kPort[] = "305419896";  // 0x12345678

class FakeWifi : public ::testing::Test {
  protected:
    // Every program the box runs gets libfakewifi preloaded and pointed at /tmp/fakewifi inside
    // the box. verify_asan_link_order=0 lets a sanitized build accept a preload ahead of its
    // runtime.
    FakeWifi() {
        box.env("LD_PRELOAD", sandbox::lib("libfakewifi.so"));
        box.env("ASAN_OPTIONS", "verify_asan_link_order=0");
        box.env("FAKEWIFI_DIR", "/tmp/fakewifi");
    }
    // Standard output and error together in `out`.
    sandbox::Result cli(std::vector<std::string> args) const {
        // The command runs on the host, so it is given the host path of the folder the preloaded
        // library uses inside the box.
        args.insert(args.begin(), {sandbox::bin("fakewifi"), "-d", box.host("tmp/fakewifi")});
        return sandbox::run_program(args, 30, true);
    }
    std::vector<std::string> probe_args(const std::string &events,
                                        const std::vector<std::string> &ifnames) const {
        std::vector<std::string> a = {sandbox::bin("wifi_probe"), kPort, events};
        a.insert(a.end(), ifnames.begin(), ifnames.end());
        return a;
    }
    // Starts the probe and waits until its registration is in.
    std::unique_ptr<sandbox::Process> start_probe(const std::string &events,
                                                  const std::vector<std::string> &ifnames) {
        // start returns before the probe has registered. Waiting for the registration file means
        // the events the test sends next find a listener and are not refused as undelivered.
        auto p = box.start(probe_args(events, ifnames));
        EXPECT_TRUE(
            sandbox::wait_until([&] { return box.exists("tmp/fakewifi/registration"); }, 10000))
            << box.read("stderr");
        return p;
    }
    std::string finish(sandbox::Process &p) {
        EXPECT_EQ(p.wait(10000), 0) << box.read("stdout") << box.read("stderr");
        return box.read("stdout");
    }
    sandbox::Result probe(const std::vector<std::string> &ifnames) const {
        // Zero events: the probe only registers, reads the tables and exits.
        return box.run(probe_args("0", ifnames));
    }
    sandbox::Sandbox box;
};

TEST_F(FakeWifi, JoinEventArrivesByteForByteAndTheTableHasTheStation) {
    auto p = start_probe("1", {"ath13", "ath0"});
    std::string reg(sl::kRegistrationLen, '\0');
    // Expected registration: the length at offset 0 and the port at 12, which is nlmsg_pid's place
    // in nlmsghdr.
    put<uint32_t>(reg, 0, sl::kRegistrationLen);
    put<uint32_t>(reg, 12, 0x12345678u);
    EXPECT_EQ(hex(box.read("tmp/fakewifi/registration")), hex(reg));
    EXPECT_EQ(box.read("tmp/fakewifi/port"), std::string(kPort) + "\n");

    auto c = cli({"join", kMac1, "10.0.0.7", "-r", "2", "-w", "3", "-s", "Guest Net", "-n",
                  "laptop", "-x", "x1"});
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, "join aa:bb:cc:dd:ee:01 10.0.0.7 radio 2 wlan 3 (ath13)\n");
    std::string out = finish(*p);
    std::string want =
        event(1, 2, 3, kMac1Bytes, std::string("\x0a\x00\x00\x07", 4), "Guest Net", "x1", "laptop");
    // Family 16 is AF_NETLINK, and port 0 is the sender the library reports.
    EXPECT_NE(out.find("sent 296\nrecv 296 from family=16 port=0\nbytes " + hex(want) + "\n"),
              std::string::npos)
        << out;
    // A station that only joined shows rssi 0, rate_index 11 and rate_byte 0x6c in its 240-byte
    // entry.
    EXPECT_NE(out.find("\nath13 240\n  len=240 mac=aa:bb:cc:dd:ee:01 rssi=0 rate_index=11 "
                       "rate_byte=0x6c txkbps=0 "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nath0 0\n"), std::string::npos) << out;
}

TEST_F(FakeWifi, LeaveSendsTypeTwoFromTheStoredStationAndDropsItsEntry) {
    // No probe is running yet: these joins are not delivered, but the stations are still recorded
    // in the table.
    cli({"join", kMac1, "192.168.1.5", "-w", "1"});
    cli({"join", kMac2, "192.168.1.6", "-w", "1"});
    auto p = start_probe("1", {"ath01"});
    auto c = cli({"leave", kMac1});
    EXPECT_EQ(c.status, 0) << c.out;
    std::string out = finish(*p);
    // Type 2 is leave. Radio, wlan and IP come from kMac1's stored entry, and the string fields
    // stay empty.
    std::string want = event(2, 1, 1, kMac1Bytes, "\xc0\xa8\x01\x05", "", "", "");
    EXPECT_NE(out.find("bytes " + hex(want) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nath01 240\n  len=240 mac=aa:bb:cc:dd:ee:02 "), std::string::npos) << out;
    EXPECT_EQ(cli({"list"}).out.find(kMac1), std::string::npos);
}

// A bounded queue loses what finds it full, as a netlink socket does, and the
// next receive says so once (ENOBUFS) before the messages it holds.
TEST_F(FakeWifi, AFullQueueLosesEventsAndTheNextReceiveReportsItOnce) {
    // RCVBUF makes the probe ask for that receive buffer, which the library records in the rcvbuf
    // file. GO holds the probe off receiving until the file appears, so the joins pile up.
    box.env("WIFI_PROBE_RCVBUF", "65536");
    box.env("WIFI_PROBE_GO", "/tmp/fakewifi/go");
    EXPECT_EQ(cli({"queue", "2"}).out, "limit 2, queued 0, lost 0\n");
    // Three receives: the ENOBUFS report counts as one, then the two queued events.
    auto p = start_probe("3", {});
    for (const char *mac : {kMac1, kMac2, "aa:bb:cc:dd:ee:03", "aa:bb:cc:dd:ee:04"}) {
        auto c = cli({"join", mac, "10.0.0.7"});
        EXPECT_EQ(c.status, 0) << c.out;
        // mac[16] is the MAC's last character. Joins 01 and 02 fit the limit of 2; 03 and 04 must
        // be reported lost.
        EXPECT_EQ(c.out.find("lost: the agent's event queue is full\n") != std::string::npos,
                  mac[16] > '2')
            << c.out;
    }
    EXPECT_EQ(cli({"queue"}).out, "limit 2, queued 2, lost 2\n");
    box.write("tmp/fakewifi/go", "");
    std::string out = finish(*p);
    // The loss is reported once, before the first real message.
    const size_t lost = out.find("recv: No buffer space available\n");
    EXPECT_NE(lost, std::string::npos) << out;
    EXPECT_LT(lost, out.find("recv 296")) << out;
    EXPECT_NE(out.find("mac=aa:bb:cc:dd:ee:02"), std::string::npos) << out;
    // Lost events never reach the probe later.
    EXPECT_EQ(out.find("mac=aa:bb:cc:dd:ee:03"), std::string::npos) << out;
    // Draining empties the queue, but the lost count stays at 2.
    EXPECT_EQ(cli({"queue"}).out, "limit 2, queued 0, lost 2\n");
    EXPECT_EQ(box.read("tmp/fakewifi/rcvbuf"), "65536\n");
}

TEST_F(FakeWifi, LeaveOfAnUnknownStationStillSendsTheEvent) {
    auto p = start_probe("1", {});
    // With no stored entry, radio, wlan and IP come from -r, -w and -i.
    EXPECT_EQ(cli({"leave", kMac1, "-r", "2", "-w", "2", "-i", "1.2.3.4"}).status, 0);
    std::string want = event(2, 2, 2, kMac1Bytes, "\x01\x02\x03\x04", "", "", "");
    EXPECT_NE(finish(*p).find("bytes " + hex(want) + "\n"), std::string::npos);
}

TEST_F(FakeWifi, FiguresAreSetInTheEntriesOfTheirInterface) {
    // No probe is listening, so the join exits 1. The station is still stored, as the set on kMac1
    // below shows.
    auto c = cli({"join", kMac1, "10.0.0.1"});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find("fakewifi: event not delivered: no agent is listening on "),
              std::string::npos)
        << c.out;
    cli({"join", kMac2, "10.0.0.2"});
    // 0x123456789 is 4886718345, more than 32 bits, so the expected output shows the rxbytes field
    // holds 64 bits.
    c = cli({"set",         kMac1,  "--rssi",   "41",     "--rxbytes",    "0x123456789",
             "--txbytes",   "7",    "--rxrate", "54000",  "--txrate",     "65000",
             "--uptime",    "300",  "--txkbps", "150000", "--rate-index", "3",
             "--rate-byte", "0x24", "--aux32",  "9",      "--aux16",      "65535"});
    EXPECT_EQ(c.status, 0) << c.out;
    auto r = probe({"ath0", "ath1", "wlan0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 480 is two 240-byte entries on ath0. kMac2 keeps every default figure.
    EXPECT_EQ(r.out,
              "sent 296\nath0 480\n"
              "  len=240 mac=aa:bb:cc:dd:ee:01 rssi=41 rate_index=3 rate_byte=0x24 txkbps=150000 "
              "rxbytes=4886718345 txbytes=7 rxrate=54000 txrate=65000 uptime=300 aux32=9 "
              "aux16=65535\n"
              "  len=240 mac=aa:bb:cc:dd:ee:02 rssi=0 rate_index=11 rate_byte=0x6c txkbps=0 "
              "rxbytes=0 txbytes=0 rxrate=0 txrate=0 uptime=0 aux32=0 aux16=0\n"
              "ath1 0\nwlan0 0\n");
    EXPECT_EQ(cli({"clear"}).status, 0);
    // After clear, the table reports zero bytes.
    EXPECT_EQ(probe({"ath0"}).out, "sent 296\nath0 0\n");
}

TEST_F(FakeWifi, TheTableIsCutToTheCallersBuffer) {
    // A 30000-byte table file; the probe's buffer limits what the ioctl returns to 24576 bytes.
    std::string table(30000, '\x01');
    box.write("tmp/fakewifi/table.ath0", table);
    auto r = probe({"ath0"});
    EXPECT_NE(r.out.find("ath0 24576\n"), std::string::npos) << r.out;
}

// FAKEWIFI_FAIL names the calls the library makes fail. A socket or bind failure ends the probe
// with 1, while a send failure still reaches the table read. "../x" is refused as a device name,
// not opened as a path.
TEST_F(FakeWifi, InjectedFailuresAndBadInterfaceNames) {
    struct Case {
        std::string fail, ifname, want;
        int status;
    } cases[] = {
        {"socket", "ath0", "socket: Protocol not supported\n", 1},
        {"bind", "ath0", "bind: Address already in use\n", 1},
        {"send", "ath0", "sendmsg: Connection refused\nath0 0\n", 0},
        {"ioctl", "ath0", "sent 296\nioctl ath0: Input/output error\n", 0},
        {"send,ioctl", "ath0", "sendmsg: Connection refused\nioctl ath0: Input/output error\n", 0},
        {"", "../x", "sent 296\nioctl ../x: No such device\n", 0},
    };
    // box.env stays set between runs, so each case sets FAKEWIFI_FAIL again, the last one to
    // empty.
    for (const auto &c : cases) {
        box.env("FAKEWIFI_FAIL", c.fail);
        auto r = probe({c.ifname});
        EXPECT_EQ(r.status, c.status) << c.fail;
        EXPECT_EQ(r.out, c.want) << c.fail;
    }
}

// raw sends a file's bytes as one message, and an empty file arrives as a zero-length receive.
TEST_F(FakeWifi, RawSendsTheFileAsOneMessageAndAnEmptyOneReadsAsZero) {
    auto p = start_probe("2", {});
    box.write("raw1", "hello");
    box.write("raw2", "");
    EXPECT_EQ(cli({"raw", box.host("raw1")}).status, 0);
    EXPECT_EQ(cli({"raw", box.host("raw2")}).status, 0);
    EXPECT_EQ(finish(*p),
              "sent 296\nrecv 5 from family=16 port=0\nbytes 68656c6c6f\n"
              "recv 0 from family=16 port=0\nbytes \n");
}

// Without FAKEWIFI_DIR, the library keeps port and events.sock in /tmp/fakewifi.
TEST(FakeWifiDefaults, TheFolderIsTmpFakewifi) {
    sandbox::Sandbox box;
    box.env("LD_PRELOAD", sandbox::lib("libfakewifi.so"));
    box.env("ASAN_OPTIONS", "verify_asan_link_order=0");
    auto r = box.run({sandbox::bin("wifi_probe"), "7", "0"});
    EXPECT_EQ(r.out, "sent 296\n") << r.err;
    EXPECT_EQ(box.read("tmp/fakewifi/port"), "7\n");
    EXPECT_TRUE(box.exists("tmp/fakewifi/events.sock"));
}

TEST_F(FakeWifi, CommandLineMistakesAreRefused) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{}, 2, "fakewifi: no command"},
        {{"join", "aa:bb:cc:dd:ee", "10.0.0.1"}, 2, "bad MAC"},
        {{"join", kMac1, "10.0.0.300"}, 2, "bad MAC, IP"},
        {{"join", kMac1}, 2, "wrong number of arguments"},
        {{"leave", kMac1, "-s", "x"}, 2, "option -s does not go with leave"},
        {{"set", kMac1, "--rssi", "256"}, 2, "bad figure"},
        {{"set", kMac1, "--rssi"}, 2, "option --rssi needs a value"},
        {{"set", kMac1, "--rssi", "1"}, 1, "no station aa:bb:cc:dd:ee:01"},
        {{"raw", "/nonexistent"}, 1, "cannot read /nonexistent"},
    };
    // Status 2 marks a command line that is not understood; 1 marks a failure while running it.
    for (const auto &c : cases) {
        auto o = cli(c.args);
        EXPECT_EQ(o.status, c.status) << o.out;
        EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
    }
}

}  // namespace
