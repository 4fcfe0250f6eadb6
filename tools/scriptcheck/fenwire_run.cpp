// Fenwire: its globals and functions, and the order of its states.
#include <string>

#include "agents.h"
#include "fenwire.h"
#include "mqtt_link.h"
#include "run_state.h"
#include "station_list.h"

namespace scriptcheck {
namespace {

// Message rules use this bound when given no other; it is the whole send buffer.
constexpr std::size_t kSend = SEND_BUFFER_SIZE;
// The default meaning of a message rule: what the agent does with a message that breaks it.
constexpr const char *kRefused = "the agent refuses it and sends nothing";

// A number rule with no byte bound (limit 0); `meaning` says what a wrong value does, e.g. for a
// kCount, what happens when it is 0 or less.
ValueRule number(Use use, const char *meaning = "") {
    return ValueRule{Read::kNumber, use, 0, meaning};
}
// A text rule for a message the agent sends as it is, cut off at `limit` bytes; `refused` says
// what the agent does with one that breaks the rule.
ValueRule message(std::size_t limit = kSend, const char *refused = kRefused) {
    return ValueRule{Read::kText, Use::kMessage, limit, refused};
}

// The two text globals are bounded at one byte less than their buffers. Only the two SCRIPT_MAX_
// globals are optional. A function whose result list is empty is one whose results the agent takes
// none of.
Contract make_contract() {
    Contract c;
    c.agent = "fenwire";
    c.globals = {
        {"SN", {Read::kText, Use::kValue, SN_SIZE - 1, "the agent cuts it"}},
        {"AC_ADDR", {Read::kText, Use::kValue, SERVER_IP_SIZE - 1, "the agent cuts it"}},
        {"AC_PORT", number(Use::kPort)},
        {"JOIN_TIMES", number(Use::kCount, "the agent makes no join attempt")},
        {"JOIN_TIMEOUT", number(Use::kCount, "a join attempt waits no second for its answer")},
        {"CONFIG_TIMES", number(Use::kCount, "the agent makes no configure attempt")},
        {"CONFIG_TIMEOUT",
         number(Use::kCount, "a configure attempt waits no second for its answer")},
        {"IsNeedImage", number(Use::kValue)},
        {"HEARTBEAT_TIMEOUT", number(Use::kCount, "a heartbeat goes out on every tick")},
        {"HEARTBEAT_TIMES", number(Use::kCount, "the run state ends at its first heartbeat")},
        {"SCRIPT_MAX_INSTRUCTIONS", number(Use::kValue), true},
        {"SCRIPT_MAX_MEMORY_KB", number(Use::kValue), true},
    };
    // getRunMessType gives two results: the type and a reply that goes out only for type 1.
    // parseupdateSWconfig gives an upgrade flag and a value that update() passes on to
    // AssembleupdateOK.
    c.functions = {
        {"APEnterDiscovery", "discovery", {number(Use::kNextState)}},
        {"clean_config", "join, before connecting", {}},
        {"getIp",
         "join, while connecting",
         {message(BIND_IP_SIZE - 1, "the agent refuses it and connects from any address")}},
        {"AssembleAPJoinMsg", "join", {message()}},
        {"APParseJoinResponseMessage", "join, per response", {number(Use::kAccepted)}},
        {"APImageAssembleMsg", "image", {message()}},
        {"APEnterImage", "image", {number(Use::kNextState)}},
        {"APConfigAssembleMsg", "configure", {message()}},
        {"APParseConfigureResponseMessage", "configure, per response", {number(Use::kAccepted)}},
        {"getRunMessType",
         "run, per message",
         {number(Use::kRunType), ValueRule{Read::kText, Use::kReply, kSend, kRefused}}},
        {"APParseRunResponseMessage",
         "run, per run message",
         {number(Use::kAccepted), number(Use::kAction)}},
        {"AssembleStateMsg", "run: state reports", {message()}},
        {"FatAssembleStateMsg", "run: station report in FAT mode", {message()}},
        {"AssembleConfigBackup", "run: reset 0 or 1", {message()}},
        {"getStaInfo", "run: per station event", {}},
        {"getOnlineStaNum", "run: after the station events", {}},
        {"AssembleHearbeat", "run: every heartbeat", {message()}},
        {"getUserInfo", "run: per station of a user report", {}},
        {"AssembleUserInfo", "run: user report", {message()}},
        {"parseupdateSWconfig", "run: reset 4", {number(Use::kUpgradeFlag), number(Use::kValue)}},
        {"AssembleupdateOK", "run: after parseupdateSWconfig", {message()}},
    };
    return c;
}

// The six station values of getStaInfo: type, radio, MAC, address, SSID,
// host name.
std::vector<Arg> station(int type, int radio, int i, bool full) {
    const std::size_t ip = sizeof(NLnode::staip) - 1, ssid = sizeof(NLnode::ssid) - 1,
                      host = sizeof(NLnode::hostname) - 1;
    return {unsigned_arg(static_cast<uint32_t>(type)),
            int_arg(radio),
            text_arg(station_mac(i)),
            text_arg(full ? filled("10.", ip) : "192.168.1." + std::to_string(10 + i % 200)),
            text_arg(full ? filled("ssid-", ssid) : "office"),
            text_arg(full ? filled("host-", host) : (type == 1 ? "laptop" : ""))};
}

// The fifteen values of getUserInfo: the station's six (type 0), then its
// samples.
std::vector<Arg> user(int i, bool full) {
    // Type 0 with the radio alternating 1, 2 by i; the six station values plus the nine below make
    // fifteen.
    std::vector<Arg> a = station(0, 1 + i % 2, i, full);
    // USR_RING_MAX comma-separated rates, e.g. "144000,144000,144000" for three; a full station
    // repeats 4294967295, the largest 32-bit unsigned.
    std::string rates;
    for (int k = 0; k < USR_RING_MAX; ++k)
        rates += (k ? "," : "") + std::string(full ? "4294967295" : "144000");
    // A full station has run long and far: every unsigned figure at its top.
    const uint32_t top = 4294967295u;
    for (Arg v : {unsigned_arg(full ? top : 3600), text_arg(rates), text_arg(rates),
                  unsigned_arg(full ? top : 123456789), unsigned_arg(full ? top : 987654321),
                  int_arg(-55), int_arg(144), unsigned_arg(full ? top / 1000 : 1200),
                  unsigned_arg(full ? 65535 : 7)})
        a.push_back(v);
    return a;
}

// The station events come in the order the agent can meet them. First two events, a count, then a
// plain report; then one more event before the FAT report; then a full NL_LIST_MAX list.
void stations_batch(Session &s) {
    s.call("getStaInfo", station(1, 1, 1, false), "online station");
    s.call("getStaInfo", station(2, 2, 2, false), "offline station");
    s.call("getOnlineStaNum", {int_arg(1), int_arg(0)}, "1 and 0");
    s.call("AssembleStateMsg", {int_arg(0)}, "0, after two events");
    s.call("getStaInfo", station(1, 2, 3, false), "online station");
    s.call("getOnlineStaNum", {int_arg(1), int_arg(1)}, "1 and 1");
    s.call("FatAssembleStateMsg", {}, "after one event");
    // A whole list joining at once: the longest report the agent can ask for.
    for (int i = 0; i < NL_LIST_MAX; ++i)
        s.call("getStaInfo", station(1, 1 + i % 2, i, true), "full list");
    // The online and offline counts are each half the list, rounded down by integer division.
    s.call("getOnlineStaNum", {int_arg(NL_LIST_MAX / 2), int_arg(NL_LIST_MAX / 2)}, "full list");
    s.call("AssembleStateMsg", {int_arg(0)}, "0, after a full list of events");
    s.call("AssembleStateMsg", {int_arg(1)}, "1, the marker report");
}

// One getUserInfo per station, then the report built from them; the report's label is "after "
// plus `what`.
void user_report(Session &s, int stations, bool full, const std::string &what) {
    for (int i = 0; i < stations; ++i) s.call("getUserInfo", user(i, full), what);
    s.call("AssembleUserInfo", {}, "after " + what);
}

void update(Session &s, const Message &m) {
    const CallRecord &r = s.call("parseupdateSWconfig", {text_arg(m.bytes)}, m.label);
    // The code passed on is the second result, but only when the call ran and gave exactly two;
    // otherwise 0. E.g. results 1 and 7 give AssembleupdateOK(7), labelled "code 7".
    const int code = r.ran && r.results.size() == 2 ? r.results[1].number : 0;
    s.call("AssembleupdateOK", {int_arg(code)}, "code " + std::to_string(code));
}

// What a run message whose recode is 1 makes the agent do.
void run_action(Session &s, int reset, const Message &m) {
    // Reset codes without a case make no call.
    switch (reset) {
        case ACTION_REPORT_AND_BACKUP:
            s.call("AssembleStateMsg", {int_arg(0)}, "0, for " + m.label);
            s.call("AssembleConfigBackup", {}, "for " + m.label);
            break;
        case ACTION_REPORT_WHEN_READY:
            s.call("AssembleConfigBackup", {}, "for " + m.label);
            break;
        case ACTION_REPORT:
            s.call("AssembleStateMsg", {int_arg(0)}, "0, for " + m.label);
            break;
        case ACTION_UPDATE:
            update(s, m);
            break;
        case ACTION_USER_INFO:
            user_report(s, 2, false, "two stations, for " + m.label);
            break;
        default:
            break;
    }
}

// The agent's own order: the parser runs only for a message whose type is RUN_MESSAGE. The action
// follows only when that parser ran, gave two results and the first is RECODE_ACCEPTED.
void run_message(Session &s, const Message &m) {
    const CallRecord &r = s.call("getRunMessType", {text_arg(m.bytes)}, m.label);
    if (!r.ran || r.results.empty() || r.results[0].number != RUN_MESSAGE) return;
    const CallRecord &p = s.call("APParseRunResponseMessage", {text_arg(m.bytes)}, m.label);
    if (!p.ran || p.results.size() != 2 || p.results[0].number != RECODE_ACCEPTED) return;
    run_action(s, p.results[1].number, m);
}

// Calls that need no message come first, then the two user reports: two plain stations and a full
// list.
void run_state(Session &s, const Inputs &in) {
    stations_batch(s);
    s.call("AssembleHearbeat", {}, "");
    s.call("AssembleConfigBackup", {}, "");
    user_report(s, 2, false, "two stations");
    user_report(s, NL_LIST_MAX, true, "a full list");
    // With the author's samples each message follows the agent's branches. Session then gets, for
    // each function that only a matching message reaches, the reason the samples may not reach it.
    if (in.samples) {
        for (const Message &m : in.run) run_message(s, m);
        s.unreached("APParseRunResponseMessage", "no sample run message of type 1");
        s.unreached("parseupdateSWconfig", "no sample run message with reset 4");
        s.unreached("AssembleupdateOK", "no sample run message with reset 4");
        return;
    }
    // Without the author's messages each parser gets the default ones.
    for (const Message &m : in.run) {
        // Every default message goes to every run parser, whatever the earlier results, so each
        // one is called at least once.
        s.call("getRunMessType", {text_arg(m.bytes)}, m.label);
        s.call("APParseRunResponseMessage", {text_arg(m.bytes)}, m.label);
        update(s, m);
    }
}

}  // namespace

// Built on the first call and shared afterwards; C++11 makes this initialisation happen once even
// across threads.
const Contract &fenwire_contract() {
    static const Contract c = make_contract();
    return c;
}

// Globals and functions come in the order the agent reads and calls them through discovery, join,
// image, configure and run.
void run_fenwire(Session &s, const Inputs &in) {
    read_script_bounds(s);
    s.global("SN");
    // Discovery.
    s.call("APEnterDiscovery", {}, "");
    for (const char *g : {"JOIN_TIMES", "JOIN_TIMEOUT", "CONFIG_TIMES", "CONFIG_TIMEOUT"})
        s.global(g);
    // Join.
    s.call("clean_config", {}, "");
    s.global("AC_ADDR");
    s.global("AC_PORT");
    s.call("getIp", {}, "");
    // Both join modes are tried: 0 for FIT and 1 for FAT.
    s.call("AssembleAPJoinMsg", {int_arg(0)}, "0, FIT");
    s.call("AssembleAPJoinMsg", {int_arg(1)}, "1, FAT");
    // Each join sample goes to the parser; the text gives the reason the parser may not be
    // reached.
    parse_each(s, "APParseJoinResponseMessage", in.join, "no sample join response");
    s.global("IsNeedImage");
    s.global("HEARTBEAT_TIMEOUT");
    s.global("HEARTBEAT_TIMES");
    // Image, configure.
    s.call("APImageAssembleMsg", {}, "");
    s.call("APEnterImage", {}, "");
    s.call("APConfigAssembleMsg", {}, "");
    parse_each(s, "APParseConfigureResponseMessage", in.configure, "no sample configure response");
    run_state(s, in);
}

}  // namespace scriptcheck
