// ostrel: its globals and functions, and the order of its states.
#include <string>

#include "agents.h"
#include "link.h"
#include "mqtt_session.h"
#include "ostrel.h"
#include "run_loop.h"
#include "station_event.h"
#include "station_monitor.h"

namespace scriptcheck {
namespace {

// send_buffer keeps a terminator; a reply is published straight from the
// script's value, within the session's bound.
constexpr std::size_t kSend = SEND_BUFFER_SIZE - 1;
// The bound on every text published straight from a result: station events, scheduled messages and
// the run-type replies.
constexpr std::size_t kPublish = mqtt_session::kMaxOutboundPayload;
// The note on each bounded text rule made by text(); SN carries its own note because the agent
// cuts it instead.
constexpr const char *kRefused = "the agent refuses it and sends nothing";
// How often a run message's schedule is followed (the agent: every ninth pass).
constexpr int kScheduleCalls = 3;

ValueRule number(Use use) {
    return ValueRule{Read::kNumber, use, 0, ""};
}
// A limit of 0 sets no bound; the report only counts limits above 0 toward its LONGEST column.
ValueRule text(Use use = Use::kValue, std::size_t limit = 0) {
    return ValueRule{Read::kText, use, limit, kRefused};
}
// For a function whose single text result is copied into send_buffer, so it is bounded by kSend.
FunctionRule assembled(const char *name, const char *when) {
    return FunctionRule{name, when, {text(Use::kMessage, kSend)}, true};
}
// Two results: the message, bounded by kPublish, then its topic with no bound.
FunctionRule reply(const char *name, const char *when) {
    return FunctionRule{name, when, {text(Use::kMessage, kPublish), text(Use::kTopic)}};
}

// The globals' trailing true marks a global optional, so the report shows a nil value as its
// default instead of a reading.
Contract make_contract() {
    Contract c;
    c.agent = "ostrel";
    c.globals = {
        {"ApMode", number(Use::kValue)},
        {"server_keeplive", number(Use::kValue)},
        {"server_port", number(Use::kPort)},
        {"server_delay", number(Use::kValue)},
        {"server_eventinterval", number(Use::kValue)},
        {"server_interval", number(Use::kValue)},
        {"bind_flag", number(Use::kValue)},
        {"server_config", text()},
        {"server_sub", text()},
        {"server_event", text()},
        {"server_logger", text()},
        {"server_ip", text()},
        {"server_tls", ValueRule{Read::kBoolean, Use::kValue, 0, ""}},
        {"server_cafile", text(), true},
        {"server_certfile", text(), true},
        {"server_keyfile", text(), true},
        {"SN", ValueRule{Read::kText, Use::kValue, SN_MAX, "the agent cuts it"}},
        {"schedule_queue", number(Use::kValue)},
        {"SCRIPT_MAX_INSTRUCTIONS", number(Use::kValue), true},
        {"SCRIPT_MAX_MEMORY_KB", number(Use::kValue), true},
    };
    // Listed in the agent's order of states: connect, join, image, configure, then run; the second
    // field is the `when` text the JSON report shows.
    c.functions = {
        {"APConnetOstrel", "connect, once a second", {number(Use::kNextState)}},
        assembled("AssembleAPJoinMsg", "join"),
        {"APParseJoinResponseMessage", "join, per response", {}},
        {"IsNeedImage", "end of join", {number(Use::kValue)}},
        {"APEnterImage", "image, once a second", {number(Use::kNextState)}},
        assembled("APConfigAssembleMsg", "configure"),
        {"APParseConfigureResponseMessage", "configure, per response", {}},
        {"getApUptime", "run, heartbeat checks", {number(Use::kValue)}},
        assembled("AssembleOstrelHearbeat", "run: heartbeat"),
        assembled("StainfoReport", "run: station-info report"),
        {"handleNetlinkInfo", "run: per station event", {text(Use::kMessage, kPublish)}},
        {"SCHEDULE_ON_MESSAGE",
         "run: while schedule_queue is 1",
         {text(Use::kMessage, kPublish), text(Use::kTopicList)}},
        {"APRunMessageType", "run, per message", {number(Use::kMessageType)}},
        reply("APPareseRunTypeOne", "run: types 1 and 4"),
        {"APParseRunResponseMessage", "run: type 1", {}},
        reply("setGet_callback", "run: type 3"),
        {"setDownload_callback",
         "run: type 4",
         {text(Use::kMessage, kPublish), text(Use::kTopic), number(Use::kUpgradeFlag)}},
        reply("setUpload_callback", "run: type 5"),
        reply("setCommand_callback", "run: type 6"),
    };
    return c;
}

// The fifteen values of handleNetlinkInfo, in the agent's order; a full
// station's unsigned figures are at their top.
constexpr uint32_t kTop = 4294967295u;
std::vector<Arg> station_event(int type, int i, bool full) {
    const std::size_t ip = sizeof(NLnode::staip) - 1, ssid = sizeof(NLnode::ssid) - 1,
                      host = sizeof(NLnode::hostname) - 1, extra = sizeof(NLnode::extra) - 1;
    return {unsigned_arg(static_cast<uint32_t>(type)),
            text_arg(station_mac(i)),
            text_arg(full ? filled("host-", host) : "laptop"),
            text_arg(full ? filled("extra-", extra) : ""),
            int_arg(1 + i % 2),
            text_arg(full ? filled("10.", ip) : "192.168.1." + std::to_string(10 + i % 200)),
            unsigned_arg(full ? kTop : 123456789),
            unsigned_arg(full ? kTop : 987654321),
            unsigned_arg(full ? kTop : 144000),
            unsigned_arg(full ? kTop : 130000),
            int_arg(-55),
            unsigned_arg(full ? kTop : 3600),
            text_arg(full ? filled("ssid-", ssid) : "office"),
            int_arg(144),
            int_arg(i % 4)};
}

// A join and a leave with small values and a report come first, then NL_LIST_MAX full joins and a
// second report, whose text is the longest this check measures against kSend.
void stations(Session &s) {
    s.call("handleNetlinkInfo", station_event(kStationJoined, 1, false), "join");
    s.call("handleNetlinkInfo", station_event(kStationLeft, 2, false), "leave");
    s.call("StainfoReport", {}, "");
    // A whole queue of joins: the longest station-info report.
    for (int i = 0; i < NL_LIST_MAX; ++i)
        s.call("handleNetlinkInfo", station_event(kStationJoined, i, true), "full list");
    s.call("StainfoReport", {}, "after a full list of joins");
}

// schedule_queue is read again before each call, so the loop stops as soon as the script sets it
// to anything but 1, and after kScheduleCalls calls at most.
void follow_schedule(Session &s, const std::string &label) {
    for (int i = 0; i < kScheduleCalls && s.global("schedule_queue").number == 1; ++i)
        s.call("SCHEDULE_ON_MESSAGE", {}, "after " + label);
}

// The agent's dispatch of one queued message by its type.
void dispatch(Session &s, int type, const std::vector<Arg> &text, const std::string &label) {
    // MSG_RUN and MSG_DOWNLOAD both go through APPareseRunTypeOne first; a type outside these
    // cases calls no handler.
    switch (type) {
        case MSG_RUN:
            s.call("APPareseRunTypeOne", text, label);
            s.call("APParseRunResponseMessage", text, label);
            break;
        case MSG_GET:
            s.call("setGet_callback", text, label);
            break;
        case MSG_DOWNLOAD:
            s.call("APPareseRunTypeOne", text, label);
            s.call("setDownload_callback", text, label);
            break;
        case MSG_UPLOAD:
            s.call("setUpload_callback", text, label);
            break;
        case MSG_COMMAND:
            s.call("setCommand_callback", text, label);
            break;
        default:
            break;
    }
}

void run_messages(Session &s, const Inputs &in) {
    // Every handler dispatch can reach.
    static const char *const kHandlers[] = {"APPareseRunTypeOne", "APParseRunResponseMessage",
                                            "setGet_callback",    "setDownload_callback",
                                            "setUpload_callback", "setCommand_callback"};
    for (const Message &m : in.run) {
        // The queue keeps the text up to its first zero byte.
        const std::vector<Arg> text{text_arg(m.bytes.c_str())};
        // The type comes from this call's first result; a failed call or one with no result gives
        // type 0.
        const CallRecord &r = s.call("APRunMessageType", text, m.label);
        const int type = r.ran && !r.results.empty() ? r.results[0].number : 0;
        // With the author's samples each message reaches only the handlers of its type; without
        // them every handler gets every message, whatever its type.
        if (in.samples)
            dispatch(s, type, text, m.label);
        else
            for (const char *h : kHandlers) s.call(h, text, m.label);
        follow_schedule(s, m.label);
    }
    // Recorded for every handler, but the report shows a reason only for a function that has no
    // calls at all.
    for (const char *h : kHandlers) s.unreached(h, "no sample message of its type");
    s.unreached("SCHEDULE_ON_MESSAGE", "schedule_queue was never 1");
}

}  // namespace

// Built on first use and kept for the life of the program.
const Contract &ostrel_contract() {
    static const Contract c = make_contract();
    return c;
}

// The steps follow the agent's states in order; each state's globals are read just before the
// functions that use them.
void run_ostrel(Session &s, const Inputs &in) {
    read_script_bounds(s);
    // Start-up: the reboot flag of the first start after boot.
    s.write("isReboot", 1);
    // ApMode is read before the connect state starts.
    s.global("ApMode");
    s.call("APConnetOstrel", {}, "");
    // Join.
    for (const char *g : {"server_keeplive", "server_port", "server_delay", "server_eventinterval",
                          "server_interval", "bind_flag", "server_config", "server_sub",
                          "server_event", "server_logger", "server_ip"})
        s.global(g);
    // The certificate files are read only when server_tls reads as true.
    if (s.global("server_tls").truth)
        for (const char *g : {"server_cafile", "server_certfile", "server_keyfile"}) s.global(g);
    s.global("SN");
    s.call("AssembleAPJoinMsg", {}, "");
    // One call per join sample; with no samples, the reason is recorded for the report.
    parse_each(s, "APParseJoinResponseMessage", in.join, "no sample join response");
    s.call("IsNeedImage", {}, "");
    // Image, configure.
    s.call("APEnterImage", {}, "");
    s.call("APConfigAssembleMsg", {}, "");
    parse_each(s, "APParseConfigureResponseMessage", in.configure, "no sample configure response");
    // Run.
    s.call("getApUptime", {}, "");
    s.call("AssembleOstrelHearbeat", {}, "");
    stations(s);
    // Run messages, and the schedule each may start, come last.
    run_messages(s, in);
}

}  // namespace scriptcheck
