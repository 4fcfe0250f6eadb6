/*
 * Turns one cloud-protocol message into what the simulator needs. cloud_answer builds the reply to
 * join and config messages from a policy. message_kind names a message by its text type, or by the
 * request name of a numeric type. split_topic takes the serial number and last level out of a
 * topic. describe_cloud parses an event's payload, then describe_fields picks which fields to show
 * from the kind recorded on the event, using small helpers for ids, yes/no flags, MAC lists and
 * station events. None of these functions keep state.
 */
#include "cloud_messages.h"

namespace sim {

CloudAnswer cloud_answer(const json &msg, const CloudPolicy &policy) {
    CloudAnswer a;
    // With answering off, the empty type tells the caller to send nothing; any type other than
    // join or config ends the same way.
    if (!policy.answer) return a;
    std::string type = text_field(msg, "type");
    if (type == "join") {
        a.type = "join_resp";
        // need_image is sent as the number 1 or 0, not as a JSON boolean.
        a.fields = {{"result", policy.join_result}, {"image", policy.need_image ? 1 : 0}};
    } else if (type == "config") {
        a.type = "config_resp";
        // Only the result code comes from the policy; the SSID and channel in the config response
        // are fixed.
        a.fields = {{"result", policy.config_result},
                    {"config", {{"ssid", "cloud-ap"}, {"channel", 11}}}};
    }
    return a;
}

std::string request_name(long type) {
    static const char *const names[] = {"run",      "disconnect", "get",
                                        "download", "upload",     "command"};
    // Types 1 to 6 index the table at type-1, so 4 gives "download"; 0, 7 and negative numbers
    // fall back to "request".
    return type >= 1 && type <= 6 ? names[type - 1] : "request";
}

std::string message_kind(const json &msg) {
    if (!msg.is_object()) return "";
    auto type = msg.find("type");
    if (type == msg.end()) return "";
    if (type->is_string()) return type->get<std::string>();
    // A numeric type is named through request_name, so a message with type 2 is recorded as
    // "disconnect".
    if (type->is_number()) return request_name(number_field(msg, "type", -1));
    return "";
}

bool split_topic(const std::string &topic, const std::string &prefix, std::string *sn,
                 std::string *leaf) {
    // The prefix must be followed by a slash: with prefix "ostrel", "ostrel/AB12/event" passes but
    // "ostrelx/AB12/event" does not.
    if (topic.compare(0, prefix.size() + 1, prefix + "/") != 0) return false;
    size_t start = prefix.size() + 1, slash = topic.find('/', start);
    // A topic with no further slash, or with an empty serial number as in "ostrel//event", is
    // rejected before sn and leaf are written.
    if (slash == std::string::npos || slash == start) return false;
    *sn = topic.substr(start, slash - start);
    *leaf = topic.substr(slash + 1);
    // sn and leaf are already written when this returns false, for example for "ostrel/AB12/a/b",
    // so callers should use them only after a true result.
    return !leaf->empty() && leaf->find('/') == std::string::npos;
}

namespace {

std::string id_of(const json &msg) {
    return "id " + std::to_string(number_field(msg, "id"));
}

std::string flag(const json &msg, const char *key) {
    auto it = msg.find(key);
    // The flag reads "yes" for JSON true or the number 1; a missing key or any other value reads
    // "no".
    return it != msg.end() && (*it == true || *it == 1) ? "yes" : "no";
}

// The MACs of the stations in the list `key`.
std::string macs(const json &msg, const char *key) {
    std::string out;
    auto list = msg.find(key);
    // A missing key or a non-array gives an empty string. Entries without a mac are skipped, and
    // each MAC gets a leading space so the caller can append the result directly after a word.
    if (list == msg.end() || !list->is_array()) return out;
    for (const auto &s : *list) {
        std::string mac = text_field(s, "mac");
        if (!mac.empty()) out += " " + mac;
    }
    return out;
}

std::string describe_station(const json &msg) {
    std::string out = text_field(msg, "event") + " " + text_field(msg, "mac");
    // Optional text fields are appended only when they are non-empty, while radio, wlan and rssi
    // always appear as numbers.
    for (const char *key : {"ip", "hostname", "ssid"}) {
        std::string v = text_field(msg, key);
        if (!v.empty()) out += " " + v;
    }
    return out + ", radio " + std::to_string(number_field(msg, "radio")) + " wlan " +
           std::to_string(number_field(msg, "wlan")) + ", rssi " +
           std::to_string(number_field(msg, "rssi"));
}

std::string describe_fields(const std::string &kind, const json &msg) {
    if (kind == "heartbeat")
        return "uptime " + std::to_string(number_field(msg, "uptime")) + ", stations " +
               std::to_string(number_field(msg, "stations"));
    if (kind == "station") return describe_station(msg);
    if (kind == "stainfo")
        return "stations" + macs(msg, "stations") + (flag(msg, "more") == "yes" ? " (more)" : "");
    if (kind == "join_resp" || kind == "config_resp")
        return "result " + std::to_string(number_field(msg, "result"));
    if (kind == "ack") {
        std::string out = id_of(msg) + ", request " + std::to_string(number_field(msg, "request"));
        // Code 1 marks a refused request, and only then is the reason text added.
        if (number_field(msg, "code") == 1) out += ", refused: " + text_field(msg, "reason");
        return out;
    }
    if (kind == "download" || kind == "download_resp") {
        std::string out = id_of(msg) + ", upgrade " + flag(msg, "upgrade");
        // Only download_resp reports the image flag.
        return kind == "download" ? out : out + ", image " + flag(msg, "image");
    }
    if (kind == "command") return id_of(msg) + ": " + text_field(msg, "command");
    if (kind == "command_resp")
        return id_of(msg) + ", code " + std::to_string(number_field(msg, "code")) + ": " +
               text_field(msg, "output");
    if (kind == "upload" || kind == "upload_resp")
        return id_of(msg) + ", " + text_field(msg, "what");
    if (kind == "schedule")
        return id_of(msg) + ", " + std::to_string(number_field(msg, "seq")) + " of " +
               std::to_string(number_field(msg, "times"));
    if (kind == "request")
        return id_of(msg) + ", type " + std::to_string(number_field(msg, "type"));
    // Any other kind still shows its id when the message has one; otherwise nothing is added after
    // the kind.
    if (msg.find("id") != msg.end()) return id_of(msg);
    return "";
}

}  // namespace

std::string describe_cloud(const SimEvent &e) {
    json msg = parse_object(e.payload);
    // The arrow points left for messages heard from an AP and right for messages the cloud sent.
    std::string head = std::string(e.from_ap ? "CLOUD <- " : "CLOUD -> ") + e.sn + " ";
    // A payload that does not parse as a JSON object is shown only by its size in bytes.
    if (!msg.is_object())
        return head + "(not JSON, " + std::to_string(e.payload.size()) + " bytes)";
    std::string what = describe_fields(e.kind, msg);
    // The kind comes from the event, not from the payload, and an empty description drops the
    // colon.
    return head + (e.kind.empty() ? "(no type)" : e.kind) + (what.empty() ? "" : ": " + what);
}

}  // namespace sim
