// The sample script meets the script contract: called through the bridge as
// the agent calls it, it speaks the JSON protocol acsim answers.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "fenwire_fixture.h"
#include "fifo_watch.h"
#include "unsigned_cases.h"

namespace fenwire_test {
namespace {

class SampleScript : public FenwireTest {
  protected:
    void SetUp() override {
        FenwireTest::SetUp();
        setenv("FENWIRE_SN", "AB12", 1);
        setenv("FENWIRE_JOIN_TIMEOUT", "7", 1);
        lua_close(L);
        // A thousandth of the default bound: every call of the sample stays
        // far below it (the largest, a full state report, takes ~1800).
        L = luacall::new_bounded_state({luacall::kDefaultMaxInstructions / 1000, 0});
        ASSERT_EQ(luaL_dofile(L, APM_SAMPLE_SCRIPT), 0) << lua_tostring(L, -1);
    }
    void TearDown() override {
        unsetenv("FENWIRE_SN");
        unsetenv("FENWIRE_JOIN_TIMEOUT");
        FenwireTest::TearDown();
    }
    std::string gstr(const char *fn) {
        char buf[SEND_BUFFER_SIZE];
        int len = -1;
        EXPECT_EQ(callLuaFunction_GStr(L, fn, buf, sizeof buf, &len), 1) << fn;
        return std::string(buf, len > 0 ? len : 0);
    }
    std::string state(int fat) {
        char buf[SEND_BUFFER_SIZE];
        int len = -1;
        EXPECT_EQ(callLuaFunction_IntGStr(L, "AssembleStateMsg", fat, buf, sizeof buf, &len), 1);
        return std::string(buf, len > 0 ? len : 0);
    }
    int parse(const char *fn, const std::string &msg) {
        int r = -1;
        EXPECT_EQ(callLuaFunction_Str(L, fn, msg.data(), msg.size(), &r), 1);
        return r;
    }
    static bool has(const std::string &text, const std::string &part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(SampleScript, SettingsComeFromTheEnvironmentOrDefaults) {
    char buf[64];
    callLuaStrVal(L, "SN", buf, sizeof buf);
    EXPECT_STREQ(buf, "AB12");
    int v = 0;
    callLuaIntVal(L, "JOIN_TIMEOUT", &v);
    EXPECT_EQ(v, 7);
    callLuaIntVal(L, "HEARTBEAT_TIMES", &v);
    EXPECT_EQ(v, 6);
    callLuaIntVal(L, "AC_PORT", &v);
    EXPECT_EQ(v, 1883);
}

// A value the script does not recognise ends its load (the agent logs the
// error and stops) instead of leaving a default in its place.
TEST_F(SampleScript, ASettingItDoesNotRecogniseIsAnErrorOfTheLoad) {
    const std::string number = " is not a whole number from 0 to 2147483647";
    const std::string sn = " is not 1 to 64 letters, digits, '_', '.' or '-'";
    struct {
        std::string name, value, error;
    } cases[] = {
        {"FENWIRE_AC_PORT", "abc", R"(FENWIRE_AC_PORT "abc")" + number},
        {"FENWIRE_AC_PORT", "0x75B", R"(FENWIRE_AC_PORT "0x75B")" + number},
        {"FENWIRE_JOIN_TIMEOUT", "1e3", R"(FENWIRE_JOIN_TIMEOUT "1e3")" + number},
        {"FENWIRE_HEARTBEAT_TIMES", "-1", R"(FENWIRE_HEARTBEAT_TIMES "-1")" + number},
        {"FENWIRE_IS_NEED_IMAGE", "yes", R"(FENWIRE_IS_NEED_IMAGE "yes")" + number},
        {"FENWIRE_SN", "AB/12", R"(FENWIRE_SN "AB/12")" + sn},
        {"FENWIRE_SN", "#", R"(FENWIRE_SN "#")" + sn},
        {"FENWIRE_SN", "AB 12", R"(FENWIRE_SN "AB 12")" + sn},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        const char *was = std::getenv(c.name.c_str());
        const std::string kept = was ? was : "";
        setenv(c.name.c_str(), c.value.c_str(), 1);
        lua_State *other = luacall::new_bounded_state();
        ASSERT_NE(luaL_dofile(other, APM_SAMPLE_SCRIPT), 0);
        EXPECT_EQ(std::string(lua_tostring(other, -1)), c.error);
        lua_close(other);
        if (was)
            setenv(c.name.c_str(), kept.c_str(), 1);
        else
            unsetenv(c.name.c_str());
    }
}

TEST_F(SampleScript, ProvisioningMessages) {
    int next = 0;
    callLuaFunction_GInt(L, "APEnterDiscovery", &next);
    EXPECT_EQ(next, 2);
    char buf[256];
    int len = 0;
    ASSERT_EQ(callLuaFunction_IntGStr(L, "AssembleAPJoinMsg", 0, buf, sizeof buf, &len), 1);
    std::string join(buf, len);
    EXPECT_TRUE(has(join, "\"type\":\"join\"") && has(join, "\"sn\":\"AB12\"")) << join;
    EXPECT_EQ(parse("APParseJoinResponseMessage", R"({"type":"join_resp","sn":"AB12","result":0})"),
              1);
    EXPECT_EQ(parse("APParseJoinResponseMessage", R"({"type":"join_resp","sn":"AB12","result":3})"),
              0);
    EXPECT_EQ(
        parse("APParseJoinResponseMessage", R"({"type":"join_resp","sn":"OTHER","result":0})"), 0);
    EXPECT_EQ(parse("APParseJoinResponseMessage", "not json"), 0);
    EXPECT_TRUE(has(gstr("APConfigAssembleMsg"), "\"type\":\"config\""));
    EXPECT_EQ(parse("APParseConfigureResponseMessage",
                    R"({"type":"config_resp","sn":"AB12","result":0,"config":{"ssid":"x"}})"),
              1);
    EXPECT_TRUE(has(gstr("AssembleConfigBackup"), "\"ssid\":\"x\""));
}

// The configuration kept is one whose backup fits a message: a response
// whose config is not an object, or beyond the bounds, is refused.
TEST_F(SampleScript, AConfigureResponseIsTakenOnlyWithAConfigurationItCanBackUp) {
    std::string wide;
    for (int i = 0; i < 65; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    struct {
        std::string config;
        int taken;
    } cases[] = {
        {R"({"ssid":"x","channel":11})", 1},
        {"{}", 1},
        {"null", 1},
        {"{" + wide + "}", 0},
        {R"({"blob":")" + std::string(7200, 'b') + "\"}", 0},
        {R"({"blob":")" + std::string(7000, 'b') + "\"}", 1},
        {"[1,2]", 0},
        {R"("x")", 0},
        {"7", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config.substr(0, 60));
        const std::string resp =
            R"({"type":"config_resp","sn":"AB12","result":0,"config":)" + c.config + "}";
        EXPECT_EQ(parse("APParseConfigureResponseMessage", resp), c.taken);
        if (!c.taken) continue;
        char buf[SEND_BUFFER_SIZE];
        int len = -1;
        ASSERT_EQ(callLuaFunction_GStr(L, "AssembleConfigBackup", buf, sizeof buf, &len), 1);
        EXPECT_LE(static_cast<size_t>(len), 8000u);
        EXPECT_TRUE(nlohmann::json::parse(std::string(buf, len), nullptr, false).is_object());
    }
}

TEST_F(SampleScript, RunMessagesAreClassifiedAndAnswered) {
    char reply[256];
    int type = -1, len = 0;
    std::string hb = R"({"type":"heartbeat_resp","sn":"AB12"})";
    callLuaFunction_StrIntStr(L, "getRunMessType", hb.data(), hb.size(), &type, reply, sizeof reply,
                              &len);
    EXPECT_EQ(type, 2);
    std::string run = R"({"type":"run","sn":"AB12","id":9,"reset":3})";
    callLuaFunction_StrIntStr(L, "getRunMessType", run.data(), run.size(), &type, reply,
                              sizeof reply, &len);
    EXPECT_EQ(type, 1);
    EXPECT_TRUE(has(std::string(reply, len), "\"type\":\"ack\""));
    int recode = -1, reset = -1;
    callLuaFunction_Str2Int(L, "APParseRunResponseMessage", run.data(), run.size(), &recode,
                            &reset);
    EXPECT_EQ(recode, 1);
    EXPECT_EQ(reset, 3);
    std::string junk = "garbage";
    callLuaFunction_StrIntStr(L, "getRunMessType", junk.data(), junk.size(), &type, reply,
                              sizeof reply, &len);
    EXPECT_EQ(type, 0);
}

TEST_F(SampleScript, StateReportCarriesTheBatchOnce) {
    NLnode sta{};
    sta.type = 1;
    sta.radioid = 2;
    uint8_t mac[6] = {0xaa, 0xbb, 0xcc, 0, 1, 2};
    std::memcpy(sta.mac, mac, 6);
    std::snprintf(sta.staip, sizeof sta.staip, "10.0.0.5");
    std::snprintf(sta.hostname, sizeof sta.hostname, "phone");
    callLuaFunction_StaInfo(L, "getStaInfo", &sta);
    callLuaFunction_2Int(L, "getOnlineStaNum", 0, 1);
    std::string report = state(0);
    EXPECT_TRUE(has(report, "\"event\":\"online\"")) << report;
    EXPECT_TRUE(has(report, "\"mac\":\"aa:bb:cc:00:01:02\""));
    EXPECT_TRUE(has(report, "\"radio2\":1"));
    EXPECT_TRUE(has(state(0), "\"events\":[]"));
    EXPECT_TRUE(has(gstr("FatAssembleStateMsg"), "\"fat\":1"));
}

TEST_F(SampleScript, ReportsOfAFullStationListFitTheBufferAndLoseNothing) {
    NLnode sta{};
    sta.type = 1;
    sta.radioid = 1;
    std::memset(sta.ssid, 's', sizeof sta.ssid - 1);
    std::memset(sta.hostname, 'h', sizeof sta.hostname - 1);
    std::snprintf(sta.staip, sizeof sta.staip, "192.168.100.200");
    for (int i = 0; i < 128; ++i) {
        sta.mac[5] = static_cast<uint8_t>(i);
        callLuaFunction_StaInfo(L, "getStaInfo", &sta);
    }
    lua_getglobal(L, "MESSAGE_BUDGET");
    const size_t budget = static_cast<size_t>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    ASSERT_GT(budget, 0u);
    ASSERT_LE(budget, SEND_BUFFER_SIZE);
    std::string all;
    int reports = 0;
    for (std::string r = state(0); has(r, "\"mac\""); r = state(0)) {
        EXPECT_LE(r.size(), budget);  // "more":true included
        EXPECT_EQ(r.back(), '}');
        all += r;
        ++reports;
        ASSERT_LT(reports, 10);
    }
    EXPECT_GT(reports, 1);
    for (int i = 0; i < 128; ++i) {
        char mine[32];
        std::snprintf(mine, sizeof mine, "\"00:00:00:00:00:%02x\"", i);
        EXPECT_TRUE(has(all, mine)) << i;
    }
    // User information for the whole list fits too (what does not is left out).
    UsrNode u{};
    u.next = &u;
    sta.usrlist = &u;
    sta.type = 0;
    for (int i = 0; i < 128; ++i) callLuaFunction_UsrInfo(L, "getUserInfo", &sta);
    std::string users = gstr("AssembleUserInfo");
    EXPECT_LE(users.size(), budget);
    EXPECT_TRUE(has(users, "\"more\":true"));
}

// From the station's sample through the bridge and the script's JSON, each
// unsigned figure arrives as the unsigned low 32 bits of the driver's.
TEST_F(SampleScript, UserInformationCarriesFiguresUnsignedAcrossTheBoundaries) {
    NLnode sta{};
    sta.radioid = 1;
    UsrNode u{};
    u.next = &u;
    sta.usrlist = &u;
    for (const auto &c : unsigned_cases::kCases) {
        SCOPED_TRACE(c.driver);
        const uint32_t low = static_cast<uint32_t>(c.driver);
        u.uptime = u.rxrate = u.txrate = u.aux32 = low;
        u.rxbytes = u.txbytes = c.driver;
        callLuaFunction_UsrInfo(L, "getUserInfo", &sta);
        auto users = nlohmann::json::parse(gstr("AssembleUserInfo"), nullptr, false);
        ASSERT_TRUE(users.is_object());
        const auto &s = users["stations"][0];
        const uint64_t want = std::stoull(c.seen);
        for (const char *key : {"uptime", "rxbytes", "txbytes"}) {
            ASSERT_TRUE(s[key].is_number_unsigned()) << key << " " << s[key].dump();
            EXPECT_EQ(s[key].get<uint64_t>(), want) << key;
        }
        EXPECT_EQ(s["aux32k"].get<uint64_t>(), low / 1000);
        EXPECT_EQ(s["rxrate"].get<std::string>().substr(0, std::strlen(c.seen) + 1),
                  std::string(c.seen) + ",");
    }
}

TEST_F(SampleScript, NonFiniteOrFractionalNumbersAreNotActions) {
    for (const char *run : {R"({"type":"run","sn":"AB12","id":1,"reset":1e400})",
                            R"({"type":"run","sn":"AB12","id":1,"reset":NaN})",
                            R"({"type":"run","sn":"AB12","id":1,"reset":0.5})",
                            R"({"type":"run","sn":"AB12","id":1})"}) {
        std::string msg = run;
        int recode = -1, reset = -1;
        EXPECT_EQ(callLuaFunction_Str2Int(L, "APParseRunResponseMessage", msg.data(), msg.size(),
                                          &recode, &reset),
                  1);
        EXPECT_EQ(recode, 0) << run;
    }
}

// What is at the image path when an update is asked for.
struct ImageCase {
    const char *name;
    void (*make)(const std::string &path);
    const char *rimeload_verdict;
    int status, code;
    const char *reason;  // nullptr: none
};

TEST_F(SampleScript, AnUpdateFlashesOnlyAPlainImageThatPassesRimeload) {
    const ImageCase cases[] = {
        {"missing", [](const std::string &) {}, "OK", 0, 1, "no image"},
        {"FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "OK", 0, 2,
         "not a regular file"},
        {"directory", [](const std::string &p) { std::filesystem::create_directory(p); }, "OK", 0,
         2, "not a regular file"},
        {"7 bytes of garbage", [](const std::string &p) { std::ofstream(p) << "garbage"; },
         "error CRC check failed!", 0, 2, "error CRC check failed!"},
        {"good", [](const std::string &p) { std::ofstream(p) << "a good image"; }, "OK", 1, 0,
         nullptr},
    };
    // rimeload's stand-in: notes its arguments, prints the verdict set.
    const std::string image = dir_ + "/fw image's.img", args = dir_ + "/rimeload.args";
    std::ofstream(dir_ + "/rimeload")
        << "#!/bin/sh\necho \"$@\" >> '" << args << "'\ncat '" << dir_ << "/verdict'\n";
    std::filesystem::permissions(dir_ + "/rimeload", std::filesystem::perms::owner_all);
    lua("RIMELOAD = [[" + dir_ + "/rimeload]] FIRMWARE = [[" + image + "]]");
    const std::string upd = R"({"type":"run","sn":"AB12","id":1,"reset":4})";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(image);
        std::filesystem::remove(args);
        c.make(image);
        std::ofstream(dir_ + "/verdict") << c.rimeload_verdict << "\n";
        int status = -1, code = -1;
        EXPECT_FALSE(script_test::fifo_opened_during(image, [&] {
            callLuaFunction_Str2Int(L, "parseupdateSWconfig", upd.data(), upd.size(), &status,
                                    &code);
        }));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(code, c.code);
        char buf[256];
        int len = 0;
        callLuaFunction_IntGStr(L, "AssembleupdateOK", code, buf, sizeof buf, &len);
        std::string ack(buf, len > 0 ? len : 0);
        EXPECT_TRUE(has(ack, "\"type\":\"update_ack\"")) << ack;
        std::string reason = c.reason ? std::string("\"reason\":\"") + c.reason + "\"" : "";
        EXPECT_EQ(has(ack, "\"reason\""), c.reason != nullptr) << ack;
        EXPECT_TRUE(has(ack, reason)) << ack;
        std::ifstream f(args);
        std::string ran(std::istreambuf_iterator<char>(f), {});
        bool plain = std::filesystem::is_regular_file(image);
        EXPECT_EQ(ran, plain ? "-H V2.0 -n QM4471R -f " + image + "\n" : "");
    }
}

}  // namespace
}  // namespace fenwire_test
