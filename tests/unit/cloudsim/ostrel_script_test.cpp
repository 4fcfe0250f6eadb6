// The sample script examples/lua/ostrel.lua meets the contract of ostrel's
// script: each global and function has the shape the agent reads, and the
// messages are the JSON that cloudsim speaks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "fifo_watch.h"
#include "lua_script.h"

namespace script_test {
namespace {

using nlohmann::json;

// Fixture for the tests of the sample script. Each test gets a fresh temporary folder, environment
// variables that point the script at files in that folder, and a LuaScript loaded from
// APM_OSTREL_SCRIPT. Helpers call the script's functions the way the agent does and turn their
// text results into JSON. State held in the Lua interpreter carries from one call to the next
// until load() replaces it, so a test that needs a clean script calls load() again.
class OstrelScript : public ::testing::Test {
  protected:
    // The order matters: the variables are set before load(), because the script reads its
    // settings while it loads. TheEnvironmentSetsTheSettings shows a changed variable taking
    // effect only after another load().
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-lua-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX of tmpl in place; on failure the ASSERT ends SetUp
        // and gtest skips the test body.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // Only the whole seconds of the first figure are expected back: getApUptime and the
        // heartbeat's uptime both read 1234.
        std::ofstream(dir_ + "/uptime") << "1234.56 4321.00\n";
        env("OSTREL_SN", "AB12");
        env("OSTREL_UPTIME_FILE", dir_ + "/uptime");
        // The firmware path is only named here; each download test decides what, if anything, sits
        // there.
        env("OSTREL_FIRMWARE", dir_ + "/firmware.img");
        // rimeload's stand-in: notes its arguments, prints the verdict set.
        std::ofstream(dir_ + "/rimeload") << "#!/bin/sh\necho \"$@\" >> '" << dir_
                                          << "/rimeload.args'\ncat '" << dir_ << "/verdict'\n";
        // permissions() replaces the mode by default, so the file ends up at 0700: runnable by the
        // owner, who runs the tests.
        std::filesystem::permissions(dir_ + "/rimeload", std::filesystem::perms::owner_all);
        // The script at this path appends its argument line to rimeload.args and prints whatever
        // rimeload_says last wrote. With no verdict file, cat fails and prints nothing.
        env("OSTREL_RIMELOAD", dir_ + "/rimeload");
        load();
    }
    // Every name that env() set is unset, including the ones a test added, so no setting leaks
    // into the next test's load. Removal takes an error_code so it never throws from TearDown.
    void TearDown() override {
        for (const auto &name : env_) unsetenv(name.c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // setenv overwrites an existing value. The name is recorded so that TearDown can undo it; a
    // repeated name is recorded twice, which is harmless because unsetenv on an absent name is
    // allowed.
    void env(const std::string &name, const std::string &value) {
        setenv(name.c_str(), value.c_str(), 1);
        env_.push_back(name);
    }
    // The verdict file is overwritten, so each call replaces the previous verdict rather than
    // adding to it.
    void rimeload_says(const std::string &line) {
        std::ofstream(dir_ + "/verdict") << line << "\n";
    }
    // When rimeload never ran, the file is missing, the stream fails and the result is "". The
    // image tests compare against exactly that.
    std::string rimeload_args() const {
        std::ifstream f(dir_ + "/rimeload.args");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Each run of rimeload appends one echoed line, so the newline count is the number of runs, as
    // long as no argument itself contains a newline.
    int rimeload_calls() const {
        std::string args = rimeload_args();
        return static_cast<int>(std::count(args.begin(), args.end(), '\n'));
    }
    // A fresh interpreter with the script, as the agent starts it.
    void load() {
        // Replacing the unique_ptr destroys the previous LuaScript, and with it the old Lua state.
        // The ASSERT inside this void helper returns only from load, so the caller goes on and
        // then fails against the loaded script.
        lua = std::make_unique<LuaScript>(APM_OSTREL_SCRIPT);
        ASSERT_EQ(lua->error(), "");
    }

    // A function with no arguments and one string result, as JSON.
    json message(const char *fn) {
        // On error an empty json is returned. results is filled only on success, so results[0] is
        // read only then.
        LuaCall c = lua->call(fn, {}, 1);
        EXPECT_EQ(c.error, "") << fn;
        return c.error.empty() ? parse(c.results[0]) : json();
    }
    // A request handler: the reply as JSON; its topic must be the reply topic.
    json reply(const char *fn, const std::string &request, int nresults = 2) {
        // Results are the reply's JSON text, then its topic, then, for setDownload_callback, the
        // upgrade flag. With nresults 3 the flag is kept in last_flag_ for the test to inspect.
        LuaCall c = lua->call(fn, {request}, nresults);
        EXPECT_EQ(c.error, "") << fn;
        if (!c.error.empty()) return json();
        EXPECT_EQ(c.results[1].text, "ostrel/AB12/reply") << fn;
        // last_flag_ is overwritten only by three-result calls. A two-result reply leaves the
        // previous flag in place.
        if (nresults == 3) last_flag_ = c.results[2];
        return parse(c.results[0]);
    }
    int number(const char *fn, const std::vector<LuaArg> &args = {}) {
        LuaCall c = lua->call(fn, args, 1);
        EXPECT_EQ(c.error, "") << fn;
        // This fails when the script returns a string or nil where the agent expects a number. The
        // cast truncates, and -1 marks a failed call.
        EXPECT_TRUE(c.error.empty() && c.results[0].type == LUA_TNUMBER) << fn;
        return c.error.empty() ? static_cast<int>(c.results[0].number) : -1;
    }
    // Zero results are asked for. These handlers only change the script's state, which later calls
    // such as IsNeedImage, SCHEDULE_ON_MESSAGE or setUpload_callback reveal.
    void parse_only(const char *fn, const std::string &msg) {
        EXPECT_EQ(lua->call(fn, {msg}, 0).error, "") << fn;
    }
    static json parse(const LuaResult &r) {
        EXPECT_EQ(r.type, LUA_TSTRING);
        // Passing nullptr as the callback and false for exceptions makes malformed text come back
        // as a discarded value instead of throwing. is_object then fails with the text shown.
        json j = json::parse(r.text, nullptr, false);
        EXPECT_TRUE(j.is_object()) << r.text;
        return j;
    }
    // A join event of a station, with every value distinct so that a swap shows.
    json station(int type, const std::string &mac, const std::string &hostname = "phone") {
        // There are fifteen arguments in the agent's order: event type, MAC, host name, extra,
        // radio, IP, txbytes, rxbytes, txrate, rxrate, rssi, uptime, SSID, phy rate and WLAN. The
        // distinct numbers 1001 to 1005, with -57, 130 and 3, let the expected message in
        // StationEventsCarryTheFifteenValues catch any two values swapped.
        LuaCall c = lua->call("handleNetlinkInfo",
                              {type, mac, hostname, "extra-text", 2, "192.168.1.20", 1001, 1002,
                               1003, 1004, -57, 1005, "cloud-ap", 130, 3},
                              1);
        EXPECT_EQ(c.error, "");
        return c.error.empty() ? parse(c.results[0]) : json();
    }

    std::string dir_;
    std::vector<std::string> env_;
    std::unique_ptr<LuaScript> lua;
    LuaResult last_flag_;
};

// These are the defaults, seen with only OSTREL_SN and the file paths from SetUp set.
TEST_F(OstrelScript, SettingsAreGlobalsOfTheShapesTheAgentReads) {
    struct {
        const char *name;
        double value;
    } numbers[] = {{"server_keeplive", 60}, {"server_port", 1883},
                   {"server_delay", 0},     {"server_eventinterval", 60},
                   {"server_interval", 30}, {"bind_flag", 1},
                   {"ApMode", 0},           {"schedule_queue", 0}};
    // Both the Lua type and the value are checked, because the agent reads each setting as a
    // number; a numeric string would pass a value-only check.
    for (const auto &n : numbers) {
        LuaResult r = lua->global(n.name);
        EXPECT_EQ(r.type, LUA_TNUMBER) << n.name;
        EXPECT_EQ(r.number, n.value) << n.name;
    }
    struct {
        const char *name;
        const char *value;
    } texts[] = {{"SN", "AB12"},
                 {"server_ip", "127.0.0.1"},
                 {"server_sub", "ostrel/AB12/down"},
                 {"server_config", "ostrel/AB12/config"},
                 {"server_event", "ostrel/AB12/event"},
                 {"server_logger", "ostrel/AB12/logger"}};
    for (const auto &t : texts) {
        LuaResult r = lua->global(t.name);
        EXPECT_EQ(r.type, LUA_TSTRING) << t.name;
        EXPECT_EQ(r.text, t.value) << t.name;
    }
    // server_tls must be a real boolean. A number 0 would be true under lua_toboolean, so the type
    // check comes before the truth check.
    EXPECT_EQ(lua->global("server_tls").type, LUA_TBOOLEAN);
    EXPECT_FALSE(lua->truth("server_tls"));
}

TEST_F(OstrelScript, TheEnvironmentSetsTheSettings) {
    env("OSTREL_SERVER_PORT", "18830");
    env("OSTREL_SERVER_IP", "10.1.2.3");
    env("OSTREL_BIND_FLAG", "0");
    env("OSTREL_APMODE", "1");
    env("OSTREL_SERVER_INTERVAL", "5");
    env("OSTREL_SERVER_EVENTINTERVAL", "0");
    env("OSTREL_SERVER_DELAY", "2");
    env("OSTREL_SERVER_TLS", "1");
    env("OSTREL_SERVER_LOGGER", "hb/AB12");
    // An empty variable counts as unset, so server_keeplive keeps its default of 60.
    env("OSTREL_SERVER_KEEPLIVE", "");  // empty: the default
    load();
    EXPECT_EQ(lua->global("server_port").number, 18830);
    EXPECT_EQ(lua->global("server_ip").text, "10.1.2.3");
    EXPECT_EQ(lua->global("bind_flag").number, 0);
    EXPECT_EQ(lua->global("ApMode").number, 1);
    EXPECT_EQ(lua->global("server_interval").number, 5);
    EXPECT_EQ(lua->global("server_eventinterval").number, 0);
    EXPECT_EQ(lua->global("server_delay").number, 2);
    EXPECT_TRUE(lua->truth("server_tls"));
    EXPECT_EQ(lua->global("server_logger").text, "hb/AB12");
    EXPECT_EQ(lua->global("server_keeplive").number, 60);
    // The words true and false are accepted alongside 1 and 0. Each change needs a fresh load to
    // be seen.
    env("OSTREL_SERVER_TLS", "false");
    load();
    EXPECT_FALSE(lua->truth("server_tls"));
    env("OSTREL_SERVER_TLS", "true");
    load();
    EXPECT_TRUE(lua->truth("server_tls"));
}

// A value the script does not recognise ends its load (the agent prints the
// error and stops): never a default in its place, never plain MQTT for a
// TLS switch mistyped.
TEST_F(OstrelScript, ASettingItDoesNotRecogniseIsAnErrorOfTheLoad) {
    // These are the fixed tails of the load errors. Each expected message quotes the variable's
    // name and value, shows a control character as '?', and cuts a serial number longer than 40
    // characters to 40 followed by "...".
    const std::string tls = " is not 1, true, 0 or false";
    const std::string number = " is not a whole number from 0 to 2147483647";
    const std::string sn = " is not 1 to 64 letters, digits, '_', '.' or '-'";
    struct {
        std::string name, value, error;
    } cases[] = {
        {"OSTREL_SERVER_TLS", "TRUE", R"(OSTREL_SERVER_TLS "TRUE")" + tls},
        {"OSTREL_SERVER_TLS", "yes", R"(OSTREL_SERVER_TLS "yes")" + tls},
        {"OSTREL_SERVER_TLS", " 1", R"(OSTREL_SERVER_TLS " 1")" + tls},
        {"OSTREL_SERVER_TLS", "2", R"(OSTREL_SERVER_TLS "2")" + tls},
        {"OSTREL_SERVER_KEEPLIVE", "not a number",
         R"(OSTREL_SERVER_KEEPLIVE "not a number")" + number},
        {"OSTREL_SERVER_PORT", "0x75B", R"(OSTREL_SERVER_PORT "0x75B")" + number},
        {"OSTREL_SERVER_PORT", "1883.5", R"(OSTREL_SERVER_PORT "1883.5")" + number},
        {"OSTREL_SERVER_INTERVAL", "-5", R"(OSTREL_SERVER_INTERVAL "-5")" + number},
        {"OSTREL_SERVER_DELAY", "2147483648", R"(OSTREL_SERVER_DELAY "2147483648")" + number},
        {"OSTREL_APMODE", "1\n", R"(OSTREL_APMODE "1?")" + number},
        {"OSTREL_SN", "AB/12", R"(OSTREL_SN "AB/12")" + sn},
        {"OSTREL_SN", "+", R"(OSTREL_SN "+")" + sn},
        {"OSTREL_SN", "AB\x01", R"(OSTREL_SN "AB?")" + sn},
        {"OSTREL_SN", std::string(65, 'A'), "OSTREL_SN \"" + std::string(40, 'A') + "...\"" + sn},
    };
    // A temporary LuaScript is built for each case, and its load error is compared. unsetenv
    // straight after keeps the cases apart; the name also stays in env_ for TearDown.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        env(c.name, c.value);
        EXPECT_EQ(LuaScript(APM_OSTREL_SCRIPT).error(), c.error);
        unsetenv(c.name.c_str());
    }
    // 64 characters is the boundary: accepted, while the 65-character case above is refused.
    env("OSTREL_SN", std::string(64, 'A'));
    EXPECT_EQ(LuaScript(APM_OSTREL_SCRIPT).error(), "") << "64 characters are a serial number";
}

TEST_F(OstrelScript, ProvisioningMessagesAndResponses) {
    // The names are the script's own. The numbers returned are the steps the agent takes next.
    EXPECT_EQ(number("APConnetOstrel"), 2);
    EXPECT_EQ(number("APEnterImage"), 4);
    json join = message("AssembleAPJoinMsg");
    EXPECT_EQ(join["type"], "join");
    EXPECT_EQ(join["sn"], "AB12");
    EXPECT_EQ(join["reboot"], 0);
    // isReboot is read as a global when the join message is built, so setting it changes the next
    // message without a reload.
    lua->set_number("isReboot", 1);  // the agent's reboot flag argument
    EXPECT_EQ(message("AssembleAPJoinMsg")["reboot"], 1);
    EXPECT_EQ(number("IsNeedImage"), 0);

    // The configuration from the config response is what later comes back in the upload's data.
    // Get then reports both joined and configured as true.
    parse_only("APParseJoinResponseMessage", R"({"type":"join_resp","sn":"AB12","result":0})");
    json config = message("APConfigAssembleMsg");
    EXPECT_EQ(config["type"], "config");
    EXPECT_EQ(config["sn"], "AB12");
    parse_only(
        "APParseConfigureResponseMessage",
        R"({"type":"config_resp","sn":"AB12","result":0,"config":{"ssid":"x","channel":11}})");
    json upload = reply("setUpload_callback", R"({"type":5,"id":3,"what":"config"})");
    EXPECT_EQ(upload["data"], json({{"ssid", "x"}, {"channel", 11}}));
    json status = reply("setGet_callback", R"({"type":3,"id":4,"keys":["joined","configured"]})");
    EXPECT_EQ(status["values"], json({{"joined", true}, {"configured", true}}));
}

// Only a join_resp whose sn is this AP's, or absent, with image 1 or true sets the image step.
// Another serial, another type, text that is not JSON, empty text and JSON cut short by an
// embedded NUL all leave it at 0.
TEST_F(OstrelScript, TheJoinResponseDecidesTheImageStep) {
    struct {
        std::string response;
        int need_image;
    } cases[] = {
        {R"({"type":"join_resp","sn":"AB12","result":0,"image":1})", 1},
        {R"({"type":"join_resp","sn":"AB12","result":0,"image":true})", 1},
        {R"({"type":"join_resp","result":0,"image":1})", 1},
        {R"({"type":"join_resp","sn":"AB12","result":0,"image":0})", 0},
        {R"({"type":"join_resp","sn":"OTHER","result":0,"image":1})", 0},
        {R"({"type":"config_resp","sn":"AB12","image":1})", 0},
        {"not json", 0},
        {"", 0},
        {std::string("{\"type\":\"join_resp\",\0\"image\":1}", 31), 0},
    };
    // A fresh interpreter for each case, so an image flag set by an earlier case cannot carry into
    // this one.
    for (const auto &c : cases) {
        load();
        parse_only("APParseJoinResponseMessage", c.response);
        EXPECT_EQ(number("IsNeedImage"), c.need_image) << c.response;
    }
}

// Every input must give a number from 0 to 6 without raising. Anything that is not an object whose
// type is a whole number from 1 to 6, addressed to this AP or to no serial, gives 0. The 100000
// open brackets test nesting depth, 1e400 overflows to infinity, and NaN and bytes that are not
// UTF-8 are not valid JSON.
TEST_F(OstrelScript, RunMessageTypesComeFromTheTypeNumberAndNeverRaise) {
    std::string deep(100000, '[');
    struct {
        std::string text;
        int type;
    } cases[] = {
        {R"({"type":1,"sn":"AB12","id":1})", 1},
        {R"({"type":2,"id":1})", 2},
        {R"({"type":3})", 3},
        {R"({"type":4,"upgrade":true})", 4},
        {R"({"type":5})", 5},
        {R"({"type":6,"command":"uptime"})", 6},
        {R"({"type":0})", 0},
        {R"({"type":7})", 0},
        {R"({"type":-1})", 0},
        {R"({"type":1.5})", 0},
        {R"({"type":"1"})", 0},
        {R"({"type":1e400})", 0},
        {R"({"type":3,"sn":"OTHER"})", 0},
        {R"({"type":"join_resp","result":0})", 0},
        {"[3]", 0},
        {"null", 0},
        {"3", 0},
        {"", 0},
        {"{\"type\":", 0},
        {deep, 0},
        {std::string("\xff\xfe{}", 4), 0},
        {R"({"type":NaN})", 0},
    };
    for (const auto &c : cases) {
        LuaCall call = lua->call("APRunMessageType", {c.text}, 1);
        // ASSERT rather than EXPECT, because results[0] exists only when the call succeeded.
        // substr keeps the failure message short for the deep case.
        ASSERT_EQ(call.error, "") << c.text.substr(0, 40);
        EXPECT_EQ(call.results[0].type, LUA_TNUMBER) << c.text.substr(0, 40);
        EXPECT_EQ(call.results[0].number, c.type) << c.text.substr(0, 40);
    }
}

TEST_F(OstrelScript, EveryRequestIsAnsweredOnTheReplyTopicWithItsId) {
    struct {
        const char *fn;
        const char *request;
        const char *reply_type;
    } cases[] = {
        {"APPareseRunTypeOne", R"({"type":1,"sn":"AB12","id":11})", "ack"},
        {"APPareseRunTypeOne", R"({"type":4,"sn":"AB12","id":12})", "ack"},
        {"setGet_callback", R"({"type":3,"sn":"AB12","id":13})", "get_resp"},
        {"setUpload_callback", R"({"type":5,"sn":"AB12","id":14})", "upload_resp"},
        {"setCommand_callback", R"({"type":6,"sn":"AB12","id":15,"command":"version"})",
         "command_resp"},
    };
    // The expected ids run from 11 to 15, in step with the requests in cases.
    int id = 11;
    for (const auto &c : cases) {
        json r = reply(c.fn, c.request);
        EXPECT_EQ(r["type"], c.reply_type) << c.fn;
        EXPECT_EQ(r["sn"], "AB12") << c.fn;
        EXPECT_EQ(r["id"], id++) << c.fn;
    }
    // A type 4 request through APPareseRunTypeOne is answered with an ack whose request field is
    // the request's type.
    EXPECT_EQ(reply("APPareseRunTypeOne", R"({"type":4,"id":12})")["request"], 4);
    json download = reply("setDownload_callback", R"({"type":4,"id":16})", 3);
    EXPECT_EQ(download["type"], "download_resp");
    EXPECT_EQ(download["id"], 16);
    // A request that is not what it claims still gets a reply, without an id.
    for (const char *fn :
         {"APPareseRunTypeOne", "setGet_callback", "setUpload_callback", "setCommand_callback"}) {
        // Text that is not JSON still gets a reply carrying the serial, but with no id, since none
        // could be read.
        json r = reply(fn, "garbage");
        EXPECT_FALSE(r.contains("id")) << fn;
        EXPECT_EQ(r["sn"], "AB12") << fn;
    }
    // An id of 1e400 is not a usable number, so the reply leaves id out instead of echoing
    // infinity.
    EXPECT_EQ(reply("setGet_callback", R"({"type":3,"id":1e400})").count("id"), 0u);
}

TEST_F(OstrelScript, GetAnswersTheNamedKeysAndNamesTheUnknownOnes) {
    // Known names are answered in values. The unknown name appears as itself, and the number 7 as
    // a marker in its place. uptime is 1234 from the file that SetUp wrote.
    json some =
        reply("setGet_callback", R"({"type":3,"id":1,"keys":["uptime","version","nope",7]})");
    EXPECT_EQ(some["values"], json({{"uptime", 1234}, {"version", "V2.0"}}));
    EXPECT_EQ(some["unknown"], json({"nope", "(not a key name)"}));
    json none = reply("setGet_callback", R"({"type":3,"id":1,"keys":["nope"]})");
    EXPECT_TRUE(none["values"].is_object() && none["values"].empty()) << none;
    // With no keys list every value is answered, and the unknown field is absent altogether rather
    // than empty.
    json all = reply("setGet_callback", R"({"type":3,"id":1})");
    EXPECT_EQ(all["values"]["sn"], "AB12");
    EXPECT_EQ(all["values"]["model"], "QM4471R");
    EXPECT_FALSE(all.contains("unknown"));
}

// A key that is not a name is answered with a fixed marker: never the
// text of a value (a list's or an object's would be a heap address).
TEST_F(OstrelScript, GetNamesAKeyThatIsNotANameByAMarker) {
    // 65 characters is too long to be a name, so it is treated like the non-text keys and reported
    // only by the marker.
    const std::string long_name(65, 'k');
    const std::string cases[] = {
        "7", "1.5", "[1,2]", "{}", R"({"a":"b"})", "true", "null", "\"" + long_name + "\""};
    for (const auto &key : cases) {
        json r = reply("setGet_callback", R"({"type":3,"id":1,"keys":["version",)" + key + "]}");
        EXPECT_EQ(r["values"], json({{"version", "V2.0"}})) << key;
        EXPECT_EQ(r["unknown"], json({"(not a key name)"})) << key;
    }
    // Only the first 32 unknown names come back.
    std::string keys;
    // Builds "0","1",…,"999": 1000 unknown names. A final "sn" shows that known keys after the cap
    // are still answered.
    for (int i = 0; i < 1000; ++i) keys += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    json many = reply("setGet_callback", R"({"type":3,"id":1,"keys":[)" + keys + ",\"sn\"]}");
    ASSERT_EQ(many["unknown"].size(), 32u);
    EXPECT_EQ(many["unknown"][31], "31");
    EXPECT_EQ(many["values"], json({{"sn", "AB12"}}));
}

TEST_F(OstrelScript, DownloadAsksForTheFlashOnlyWhenTheRequestSaysUpgrade) {
    // A good image and an OK verdict are in place for every case, so only the request decides the
    // flag.
    const std::string image = dir_ + "/firmware.img";
    std::ofstream(image) << "a good image";
    rimeload_says("OK");
    struct {
        const char *request;
        int flag;
    } cases[] = {
        {R"({"type":4,"id":1,"upgrade":true})", 1},
        {R"({"type":4,"id":1,"upgrade":1})", 1},
        {R"({"type":4,"id":1,"upgrade":false})", 0},
        {R"({"type":4,"id":1,"upgrade":"yes"})", 0},
        {R"({"type":4,"id":1})", 0},
        {"garbage", 0},
    };
    // Every case reports image true, since the file exists. upgrade mirrors the flag, and no
    // reason appears because nothing is refused.
    for (const auto &c : cases) {
        json r = reply("setDownload_callback", c.request, 3);
        EXPECT_EQ(last_flag_.type, LUA_TNUMBER) << c.request;
        EXPECT_EQ(last_flag_.number, c.flag) << c.request;
        EXPECT_EQ(r["upgrade"], c.flag == 1) << c.request;
        EXPECT_EQ(r["image"], true) << c.request;
        EXPECT_FALSE(r.contains("reason")) << r;
    }
    // Only the two flag-1 cases ran rimeload; the other four never started it.
    EXPECT_EQ(rimeload_calls(), 2) << "rimeload, which deletes a bad image, runs on upgrades only";
}

// What is at the image path when an upgrade is asked for.
struct ImageCase {
    const char *name;
    void (*make)(const std::string &path);
    const char *rimeload_verdict;
    int flag;
    const char *reason;  // nullptr: none
};

// For each kind of path: rimeload must run only on a regular file, its verdict decides the flag,
// and a failing verdict is passed on as the reason text.
TEST_F(OstrelScript, AnUpgradeIsDoneOnlyWithAPlainImageThatPassesRimeload) {
    const ImageCase cases[] = {
        {"missing", [](const std::string &) {}, "OK", 0, "no image"},
        {"FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "OK", 0,
         "not a regular file"},
        {"directory", [](const std::string &p) { std::filesystem::create_directory(p); }, "OK", 0,
         "not a regular file"},
        {"link to an image",
         [](const std::string &p) {
             std::ofstream(p + ".real") << "a good image";
             std::filesystem::create_symlink(p + ".real", p);
         },
         "OK", 0, "not a regular file"},
        {"7 bytes of garbage", [](const std::string &p) { std::ofstream(p) << "garbage"; },
         "error CRC check failed!", 0, "error CRC check failed!"},
        {"good", [](const std::string &p) { std::ofstream(p) << "a good image"; }, "OK", 1,
         nullptr},
    };
    const std::string image = dir_ + "/firmware.img";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all also clears a directory or FIFO left by the previous case. Removing
        // rimeload.args makes the args check count this case's runs alone.
        std::filesystem::remove_all(image);
        std::filesystem::remove(dir_ + "/rimeload.args");
        c.make(image);
        rimeload_says(c.rimeload_verdict);
        json r;
        // The call runs under fifo_opened_during. If the script opened the FIFO for reading, that
        // open would block; the watcher then releases it and the EXPECT fails, so the test does
        // not hang.
        EXPECT_FALSE(fifo_opened_during(image, [&] {
            r = reply("setDownload_callback", R"({"type":4,"id":3,"upgrade":true})", 3);
        }));
        EXPECT_EQ(last_flag_.number, c.flag);
        EXPECT_EQ(r["upgrade"], c.flag == 1);
        EXPECT_EQ(r["id"], 3);
        if (c.reason)
            EXPECT_EQ(r["reason"], c.reason) << r;
        else
            EXPECT_FALSE(r.contains("reason")) << r;
        // symlink_status does not follow the link, so the link case counts as not plain, and then
        // no rimeload run is expected. For a plain file the expected argument line is "-H V2.0 -n
        // QM4471R -f" followed by the path.
        bool plain = std::filesystem::is_regular_file(std::filesystem::symlink_status(image));
        EXPECT_EQ(rimeload_args(), plain ? "-H V2.0 -n QM4471R -f " + image + "\n" : "");
    }
}

// Only a fixed set of commands is answered. Text with a shell separator, a non-text command or a
// missing command all get code 1 and "unknown command". uptime answers 1234 from the file.
TEST_F(OstrelScript, CommandsAreAnsweredWithoutTheShell) {
    struct {
        const char *request;
        int code;
        const char *output;
    } cases[] = {
        {R"({"type":6,"id":1,"command":"echo hello cloud"})", 0, "hello cloud"},
        {R"({"type":6,"id":1,"command":"echo"})", 0, ""},
        {R"({"type":6,"id":1,"command":"uptime"})", 0, "1234"},
        {R"({"type":6,"id":1,"command":"version"})", 0, "V2.0"},
        {R"({"type":6,"id":1,"command":"reboot; rm -rf /"})", 1, "unknown command"},
        {R"({"type":6,"id":1,"command":7})", 1, "unknown command"},
        {R"({"type":6,"id":1})", 1, "unknown command"},
    };
    for (const auto &c : cases) {
        json r = reply("setCommand_callback", c.request);
        EXPECT_EQ(r["code"], c.code) << c.request;
        EXPECT_EQ(r["output"], c.output) << c.request;
    }
}

// What the script prints, one entry a line, from here on.
class OstrelScriptLines : public OstrelScript {
  protected:
    // Capture starts after the base SetUp has loaded the script, because capture_lines acts on the
    // current interpreter.
    void SetUp() override {
        OstrelScript::SetUp();
        capture_lines();
    }
    // Replaces the global print with one that stores each line, its arguments joined by tabs, in
    // printed. A new interpreter from load() has the ordinary print again, so this must be
    // repeated after every load().
    void capture_lines() {
        ASSERT_EQ(lua->run("printed = {} print = function(...) "
                           "printed[#printed + 1] = table.concat({...}, '\t') end"),
                  "");
    }
    // The lines printed since the last look.
    std::vector<std::string> lines() {
        // The lines are read one by one through the global line, since LuaScript returns only
        // globals and call results. The loop ends at the first entry that is not a string, which
        // is the nil past the end.
        std::vector<std::string> out;
        for (int i = 1;; ++i) {
            EXPECT_EQ(lua->run("line = printed[" + std::to_string(i) + "]"), "");
            LuaResult r = lua->global("line");
            if (r.type != LUA_TSTRING) break;
            out.push_back(r.text);
        }
        // Clearing printed means the next lines() call sees only what was printed after this one.
        EXPECT_EQ(lua->run("printed = {}"), "");
        return out;
    }
};

TEST_F(OstrelScriptLines, ARunRequestWithAScheduleFillsTheScheduleQueue) {
    // A run request with no schedule leaves the queue at 0 and, as the later lines() check shows,
    // prints nothing.
    parse_only("APParseRunResponseMessage", R"({"type":1,"id":5})");
    EXPECT_EQ(lua->global("schedule_queue").number, 0) << "no schedule asked for";

    parse_only("APParseRunResponseMessage",
               R"({"type":1,"id":6,"schedule":{"times":2,"topics":
                   ["ostrel/AB12/schedule","ostrel/AB12/logger"]}})");
    // schedule_queue is 1 while messages remain. The agent reads it to decide whether to call
    // SCHEDULE_ON_MESSAGE.
    EXPECT_EQ(lua->global("schedule_queue").number, 1);
    EXPECT_EQ(lines(),
              std::vector<std::string>{"run request 6: schedule of 2 messages on 2 topics"});
    // Each call returns the next message with seq counting from 1 and the request's id, plus the
    // topics joined by ';'. The queue drops to 0 with the second and last of the 2 messages.
    for (int seq = 1; seq <= 2; ++seq) {
        LuaCall c = lua->call("SCHEDULE_ON_MESSAGE", {}, 2);
        ASSERT_EQ(c.error, "");
        json msg = parse(c.results[0]);
        EXPECT_EQ(msg["type"], "schedule");
        EXPECT_EQ(msg["id"], 6);
        EXPECT_EQ(msg["seq"], seq);
        EXPECT_EQ(c.results[1].text, "ostrel/AB12/schedule;ostrel/AB12/logger");
        EXPECT_EQ(lua->global("schedule_queue").number, seq == 2 ? 0 : 1) << seq;
    }
    LuaCall none = lua->call("SCHEDULE_ON_MESSAGE", {}, 2);
    EXPECT_EQ(none.error, "");
    EXPECT_EQ(none.results[0].type, LUA_TNIL) << "nothing left to send";

    // An empty schedule object means one message on the AP's schedule topic. The log line then
    // uses the singular "message" and "topic".
    parse_only("APParseRunResponseMessage", R"({"type":1,"id":7,"schedule":{}})");
    LuaCall c = lua->call("SCHEDULE_ON_MESSAGE", {}, 2);
    EXPECT_EQ(c.results[1].text, "ostrel/AB12/schedule") << "the default topic";
    EXPECT_EQ(lua->global("schedule_queue").number, 0) << "one message by default";
    EXPECT_EQ(lines(), std::vector<std::string>{"run request 7: schedule of 1 message on 1 topic"});
}

// A schedule keeps to the AP's own topics and to the bounds; a request that
// breaks one is refused whole: its ack says why, nothing of it is applied
// (neither its schedule nor its config), and one line tells it.
TEST_F(OstrelScriptLines, ARunRequestBeyondTheRulesIsRefusedWhole) {
    // Builds nine distinct topics under ostrel/AB12/, one more than the limit of 8.
    std::string nine;
    for (int i = 0; i < 9; ++i)
        nine += (i ? ",\"ostrel/AB12/t" : "\"ostrel/AB12/t") + std::to_string(i) + "\"";
    std::string wide_config;
    // Builds 65 keys "k0" to "k64", one more than the limit of 64.
    for (int i = 0; i < 65; ++i) wide_config += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    // "ostrel/AB12/" is 12 bytes, so 12 + 117 = 129, one past the 128-byte limit. The reason
    // quotes only the first 40 characters and adds "...".
    const std::string long_topic = "ostrel/AB12/" + std::string(117, 'x');  // 129 bytes
    // For the blob case, 4111 is the length of the object as JSON text: 9 characters of {"blob":",
    // then 4100 b's, then the closing quote and brace.
    struct {
        std::string fields, reason;
    } cases[] = {
        {R"("schedule":{"times":3,"topics":["bad/+"]})",
         R"(topic "bad/+" has a wildcard (+ or #))"},
        {R"("schedule":{"topics":["ostrel/AB12/#"]})",
         R"(topic "ostrel/AB12/#" has a wildcard (+ or #))"},
        {R"("schedule":{"topics":["ostrel/AB12/+/x"]})",
         R"(topic "ostrel/AB12/+/x" has a wildcard (+ or #))"},
        {R"("schedule":{"topics":["$SYS/broker/x"]})", R"(topic "$SYS/broker/x" starts with $)"},
        {R"("schedule":{"topics":["ostrel/AB13/down"]})",
         R"(topic "ostrel/AB13/down" is not under ostrel/AB12/)"},
        {R"("schedule":{"topics":["ostrel/AB12"]})",
         R"(topic "ostrel/AB12" is not under ostrel/AB12/)"},
        {R"("schedule":{"topics":["ostrel/AB12/"]})",
         R"(topic "ostrel/AB12/" is not under ostrel/AB12/)"},
        {R"("schedule":{"topics":["ostrel/AB123/x"]})",
         R"(topic "ostrel/AB123/x" is not under ostrel/AB12/)"},
        {R"("schedule":{"topics":[""]})", R"(topic "" is not under ostrel/AB12/)"},
        {R"("schedule":{"topics":["ostrel/AB12/ok",3]})", "a topic is not a text"},
        {R"("schedule":{"topics":["ostrel/AB12/a;ostrel/AB13/b"]})",
         R"(topic "ostrel/AB12/a;ostrel/AB13/b" has a character other than letters, digits, '_', '.', '/' or '-')"},
        {R"("schedule":{"topics":["ostrel/AB12/a\u0000b"]})",
         R"(topic "ostrel/AB12/a?b" has a character other than letters, digits, '_', '.', '/' or '-')"},
        {R"("schedule":{"topics":["ostrel/AB12/down"]})",
         R"(topic "ostrel/AB12/down" is where the AP takes its requests)"},
        {R"("schedule":{"topics":[")" + long_topic + "\"]}",
         "topic \"" + long_topic.substr(0, 40) + "...\" is longer than 128 bytes"},
        {R"("schedule":{"topics":[)" + nine + "]}", "the schedule names 9 topics, 8 at most"},
        {R"("schedule":{"topics":"ostrel/AB12/x"})", "topics is not a list"},
        {R"("schedule":{"topics":{"a":"ostrel/AB12/x"}})", "topics is not a list"},
        {R"("schedule":{"times":11})", "times is not a whole number from 1 to 10"},
        {R"("schedule":{"times":1000})", "times is not a whole number from 1 to 10"},
        {R"("schedule":{"times":0})", "times is not a whole number from 1 to 10"},
        {R"("schedule":{"times":1.5})", "times is not a whole number from 1 to 10"},
        {R"("schedule":{"times":"3"})", "times is not a whole number from 1 to 10"},
        {R"("schedule":5)", "schedule is not an object"},
        {R"("schedule":["ostrel/AB12/x"])", "schedule is not an object"},
        {R"("config":{)" + wide_config + "}", "the configuration would hold 65 keys, 64 at most"},
        {R"("config":{"blob":")" + std::string(4100, 'b') + "\"}",
         "the configuration would take 4111 bytes, 4096 at most"},
        {R"("config":[1,2])", "config is not an object"},
        {R"("config":"x")", "config is not an object"},
        {R"("config":{"channel":6},"schedule":{"topics":["x/+"]})",
         R"(topic "x/+" has a wildcard (+ or #))"},
    };
    // Each case gets a fresh interpreter and print capture. The ack must refuse with the reason,
    // then the same request is applied. It must print exactly one refusal line and leave no
    // schedule, nothing pending and an empty configuration, even in the last case, where a valid
    // config sits next to a bad schedule.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields.substr(0, 80));
        load();
        capture_lines();
        const std::string request = R"({"type":1,"id":80,)" + c.fields + "}";
        json ack = reply("APPareseRunTypeOne", request);
        EXPECT_EQ(ack["code"], 1);
        EXPECT_EQ(ack["reason"], c.reason);
        parse_only("APParseRunResponseMessage", request);
        EXPECT_EQ(lines(), std::vector<std::string>{"run request 80 refused: " + c.reason});
        EXPECT_EQ(lua->global("schedule_queue").number, 0);
        EXPECT_EQ(lua->call("SCHEDULE_ON_MESSAGE", {}, 2).results[0].type, LUA_TNIL);
        EXPECT_EQ(reply("setUpload_callback", R"({"type":5,"id":3,"what":"config"})")["data"],
                  json::object());
    }
}

// Within the bounds a request is taken, with one line for its schedule.
TEST_F(OstrelScriptLines, ARunRequestWithinTheRulesIsTakenWithOneLine) {
    // Eight topics and 10 times are the upper bounds, both accepted.
    std::string eight;
    for (int i = 0; i < 8; ++i)
        eight += (i ? ",\"ostrel/AB12/t" : "\"ostrel/AB12/t") + std::to_string(i) + "\"";
    const std::string request =
        R"({"type":1,"id":81,"config":{"channel":6},"schedule":{"times":10,"topics":[)" + eight +
        "]}}";
    json ack = reply("APPareseRunTypeOne", request);
    EXPECT_EQ(ack["code"], 0);
    EXPECT_FALSE(ack.contains("reason"));
    parse_only("APParseRunResponseMessage", request);
    EXPECT_EQ(lines(),
              std::vector<std::string>{"run request 81: schedule of 10 messages on 8 topics"});
    int sends = 0;
    // The sends < 100 bound stops the loop if the queue never empties, so the test fails instead
    // of spinning.
    while (lua->global("schedule_queue").number == 1 && sends < 100) {
        LuaCall c = lua->call("SCHEDULE_ON_MESSAGE", {}, 2);
        ASSERT_EQ(c.error, "");
        EXPECT_EQ(c.results[1].text,
                  "ostrel/AB12/t0;ostrel/AB12/t1;ostrel/AB12/t2;"
                  "ostrel/AB12/t3;ostrel/AB12/t4;ostrel/AB12/t5;"
                  "ostrel/AB12/t6;ostrel/AB12/t7");
        ++sends;
    }
    EXPECT_EQ(sends, 10);
    EXPECT_TRUE(lines().empty()) << "one line for the schedule, none for each message";
    EXPECT_EQ(reply("setUpload_callback", R"({"type":5,"id":3,"what":"config"})")["data"],
              json({{"channel", 6}}));
    // A config-only request: taken, no line. A download's ack has no code.
    const std::string config_only = R"({"type":1,"id":82,"config":{"ssid":"x"}})";
    // A config-only request prints no line. A type 4 request through the same handler is acked
    // without a code field.
    EXPECT_EQ(reply("APPareseRunTypeOne", config_only)["code"], 0);
    parse_only("APParseRunResponseMessage", config_only);
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(reply("APPareseRunTypeOne", R"({"type":4,"id":83})").contains("code"));
}

// Run requests with ever new keys keep the configuration within its bounds:
// the script's heap stays small and the configuration can still be
// uploaded; a null removes a key and makes room.
TEST_F(OstrelScriptLines, ManyRunRequestsWithNewKeysKeepTheConfigurationBounded) {
    // The heap size is taken after a full collection, so the later difference measures only what
    // the configuration and its bookkeeping keep.
    ASSERT_EQ(lua->run("collectgarbage('collect') before = collectgarbage('count')"), "");
    int taken = 0;
    // Every request brings 20 keys never seen before: key0 to key19, then key20 to key39, and so
    // on.
    for (int r = 0; r < 2000; ++r) {
        std::string config;
        for (int k = 0; k < 20; ++k)
            config += (k ? ",\"key" : "\"key") + std::to_string(r * 20 + k) + "\":\"" +
                      std::string(20, 'v') + "\"";
        const std::string request = R"({"type":1,"id":1,"config":{)" + config + "}}";
        if (reply("APPareseRunTypeOne", request)["code"] == 0) ++taken;
        parse_only("APParseRunResponseMessage", request);
    }
    // 3 × 20 = 60 keys fit within 64. The fourth request would make 80, so it and every later
    // request is refused. 2000 − 3 = 1997 refusals, one line each; accepted config-only requests
    // print nothing.
    EXPECT_EQ(taken, 3) << "three requests of 20 keys fit 64 keys";
    EXPECT_EQ(lines().size(), 1997u) << "one line for each refused request";
    ASSERT_EQ(lua->run("collectgarbage('collect') grown = collectgarbage('count') - before"), "");
    EXPECT_LT(lua->global("grown").number, 256) << "KiB";
    json upload = reply("setUpload_callback", R"({"type":5,"id":3,"what":"config"})");
    EXPECT_EQ(upload["data"].size(), 60u);
    // The upload is checked against 4096 bytes of configuration plus 100 for the reply's own
    // fields.
    EXPECT_LE(upload.dump().size(), 4096u + 100);
    // key0 removed and six new keys added: 60 − 1 + 6 = 65, over 64, so it is refused whole and
    // key0 stays.
    EXPECT_EQ(
        reply("APPareseRunTypeOne",
              R"({"type":1,"id":2,"config":{"key0":null,"a":1,"b":2,"c":3,"d":4,"e":5,"f":6}})")
            ["code"],
        1);
    // Two keys removed and one added: 60 − 2 + 1 = 59, which fits. The upload shows key0 gone and
    // a set to 1.
    const std::string room = R"({"type":1,"id":2,"config":{"key0":null,"key1":null,"a":1}})";
    EXPECT_EQ(reply("APPareseRunTypeOne", room)["code"], 0);
    parse_only("APParseRunResponseMessage", room);
    json after = reply("setUpload_callback", R"({"type":5,"id":3,"what":"config"})")["data"];
    EXPECT_EQ(after.size(), 59u);
    EXPECT_FALSE(after.contains("key0"));
    EXPECT_EQ(after["a"], 1);
}

// The figures the agent passes unsigned (0 to 4294967295) stay so in the
// station message; the signed rssi stays signed.
TEST_F(OstrelScript, StationFiguresStayUnsignedInTheMessage) {
    // The figures are at the 32-bit boundaries. They arrive as Lua numbers, doubles, and must come
    // out as non-negative JSON integers, not as negative or floating values.
    for (const char *seen : {"0", "2147483647", "2147483648", "4294967295"}) {
        const double v = std::stod(seen);
        // v fills the five unsigned positions, txbytes, rxbytes, txrate, rxrate and uptime, while
        // rssi is -128, the smallest signed byte.
        LuaCall c = lua->call("handleNetlinkInfo",
                              {1, "00:1a:2b:3c:4d:5e", "phone", "", 1, "192.168.1.20", v, v, v,
                               v, -128, v, "cloud-ap", 255, 3},
                              1);
        ASSERT_EQ(c.error, "");
        json msg = parse(c.results[0]);
        for (const char *key : {"txbytes", "rxbytes", "txrate", "rxrate", "uptime"}) {
            // is_number_unsigned holds for a parsed non-negative integer, so 4294967295 written as
            // -1 or as 4.29e9 would fail here.
            ASSERT_TRUE(msg[key].is_number_unsigned()) << key << " " << msg[key].dump();
            EXPECT_EQ(msg[key].get<uint64_t>(), std::stoull(seen)) << key;
        }
        EXPECT_EQ(msg["rssi"], -128);
    }
}

TEST_F(OstrelScript, StationEventsCarryTheFifteenValuesAndKeepTheOnlineList) {
    json join = station(1, "00:1a:2b:3c:4d:5e");
    json expected = {{"type", "station"},
                     {"sn", "AB12"},
                     {"event", "join"},
                     {"mac", "00:1a:2b:3c:4d:5e"},
                     {"hostname", "phone"},
                     {"extra", "extra-text"},
                     {"radio", 2},
                     {"ip", "192.168.1.20"},
                     {"txbytes", 1001},
                     {"rxbytes", 1002},
                     {"txrate", 1003},
                     {"rxrate", 1004},
                     {"rssi", -57},
                     {"uptime", 1005},
                     {"ssid", "cloud-ap"},
                     {"phyrate", 130},
                     {"wlan", 3}};
    EXPECT_EQ(join, expected);
    // A second station joins, so the online list holds two. The heartbeat counts the list, and its
    // uptime is 1234 from the file.
    station(1, "00:1a:2b:3c:4d:01", "laptop");
    EXPECT_EQ(message("AssembleOstrelHearbeat"),
              json({{"type", "heartbeat"}, {"sn", "AB12"}, {"uptime", 1234}, {"stations", 2}}));
    json report = message("StainfoReport");
    EXPECT_EQ(report["type"], "stainfo");
    ASSERT_EQ(report["stations"].size(), 2u);
    // The MAC ending 01 sorts before the one ending 5e, so the laptop comes first.
    EXPECT_EQ(report["stations"][0]["hostname"], "laptop") << "in MAC order";

    EXPECT_EQ(station(2, "00:1a:2b:3c:4d:5e")["event"], "leave");
    // Type 2 is a leave and removes the station. An unrecognised type such as 9 is named by its
    // number as text, and the test expects the count to drop to 1, so the second station is still
    // listed.
    EXPECT_EQ(station(9, "00:1a:2b:3c:4d:77")["event"], "9");
    EXPECT_EQ(message("AssembleOstrelHearbeat")["stations"], 1);
    station(2, "00:1a:2b:3c:4d:01");
    json empty = message("StainfoReport");
    // With nobody online the list must be an empty JSON array, not an empty object, both in the
    // report and in the upload.
    EXPECT_TRUE(empty["stations"].is_array() && empty["stations"].empty()) << empty;
    json uploaded = reply("setUpload_callback", R"({"type":5,"id":1,"what":"stations"})");
    EXPECT_TRUE(uploaded["data"].is_array() && uploaded["data"].empty()) << uploaded;
}

TEST_F(OstrelScript, AStationReportOfAFullListFitsTheBuffer) {
    // 128 stations with 33-character host names make a list far larger than one report can hold.
    std::string host(33, 'h');
    for (int i = 0; i < 128; ++i) {
        char mac[18];
        // "00:00:00:00:00:xx" is 17 characters plus the terminator, which is exactly the 18 bytes
        // of mac. %02x gives two hex digits for every i below 128.
        std::snprintf(mac, sizeof mac, "00:00:00:00:00:%02x", i);
        station(1, mac, host);
    }
    LuaCall c = lua->call("StainfoReport", {}, 1);
    ASSERT_EQ(c.error, "");
    // The report must stay below 2048 bytes. more tells that stations were left out, and the
    // report begins with the lowest MAC.
    EXPECT_LT(c.results[0].text.size(), 2048u);
    json report = parse(c.results[0]);
    EXPECT_EQ(report["more"], true);
    EXPECT_GT(report["stations"].size(), 0u);
    EXPECT_EQ(report["stations"][0]["mac"], "00:00:00:00:00:00");
}

// The file is read once per second of the wall clock (os.time, set here).
TEST_F(OstrelScript, UptimeIsTheWholeSecondsOfTheUptimeFileReadOncePerSecond) {
    // os.time is replaced by a function that returns the global wall, so the test moves the clock
    // by changing that global.
    ASSERT_EQ(lua->run("wall = os.time() os.time = function() return wall end"), "");
    EXPECT_EQ(number("getApUptime"), 1234);
    std::ofstream(dir_ + "/uptime") << "77.99 1.00\n";
    // Within the same second the figure read earlier comes back, even though the file now says 77.
    EXPECT_EQ(number("getApUptime"), 1234) << "the same second: the figure read before";
    ASSERT_EQ(lua->run("wall = wall + 1"), "");
    EXPECT_EQ(number("getApUptime"), 77);
    std::filesystem::remove(dir_ + "/uptime");
    ASSERT_EQ(lua->run("wall = wall + 1"), "");
    // With the file gone, the figure is seconds since the script started. It is only bounded
    // below, because it depends on the real time the test took.
    EXPECT_GE(number("getApUptime"), 0) << "without the file: seconds since the script started";
    std::ofstream(dir_ + "/uptime") << "78.5 1.00\n";
    // The clock moves back 100 seconds, and the test expects that step also to bring a fresh read,
    // 78 from the new file.
    ASSERT_EQ(lua->run("wall = wall - 100"), "");  // the clock stepped back
    EXPECT_EQ(number("getApUptime"), 78);
}

}  // namespace
}  // namespace script_test
