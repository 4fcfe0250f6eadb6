/*
 * Runs the simulated cloud service on top of SimCore. The constructor subscribes to every
 * two-level topic under the prefix. handle records each message heard from an AP and publishes any
 * answer the policy calls for, while request sends numbered requests on an AP's down topic.
 * command turns operator lines into those requests. The setters change the policy through the
 * Locked wrapper, and handle reads the policy again for each message.
 */
#include "cloudsim.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace sim {

CloudSim::CloudSim(const CloudSettings &settings)
    : SimCore("cloudsim", settings, settings.prefix + "/+/+"),
      prefix_(settings.prefix),
      policy_(settings) {}

CloudSim::~CloudSim() {
    stop();
}

void CloudSim::handle(const std::string &topic, const std::string &payload) {
    // What it sends itself comes back on the down topics.
    std::string sn, leaf;
    // The cloud's own publications on "<prefix>/<sn>/down" come back through the wildcard
    // subscription and are dropped here, along with topics of any other shape.
    if (!split_topic(topic, prefix_, &sn, &leaf) || leaf == "down") return;
    json msg = parse_object(payload);
    // Every message is recorded, including non-JSON ones, whose kind is then "".
    heard(sn, topic, message_kind(msg), payload);
    // The policy is read once per message, so a setter called in between takes effect from the
    // next message.
    CloudAnswer a = cloud_answer(msg, policy_.get());
    if (a.type.empty()) return;
    // The answer starts with type and sn, and the policy's fields follow in their order.
    publish(sn, down_topic(sn), a.type, with_fields({{"type", a.type}, {"sn", sn}}, a.fields));
}

int CloudSim::request(const std::string &sn, int type, const ordered_json &fields) {
    // The same id goes into the message and back to the caller, so a later ack or response with
    // that id can be matched to this request.
    int id = fresh_id();
    publish(sn, down_topic(sn), request_name(type),
            with_fields({{"type", type}, {"sn", sn}, {"id", id}}, fields));
    return id;
}

namespace {

// The rest of a line after leading blanks.
std::string rest_of(std::istringstream &in) {
    std::string rest;
    // Leading blanks are skipped, but spaces inside the rest are kept, so "command AB ls -l /tmp"
    // sends "ls -l /tmp".
    std::getline(in >> std::ws, rest);
    return rest;
}

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, sep);)
        if (!item.empty()) out.push_back(item);
    return out;
}

// A whole decimal number, or false.
bool whole_number(const std::string &text, int *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be consumed and the value must fit an int, so "12x" and "3000000000" are
    // both rejected.
    if (*end != '\0' || v < -2147483647 - 1L || v > 2147483647L) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

bool CloudSim::command(const std::string &line) {
    std::istringstream in(line);
    std::string verb, sn, arg;
    in >> verb >> sn;
    // "answer on|off" is checked first because its second word is not a serial number.
    if (verb == "answer" && (sn == "on" || sn == "off")) {
        set_answer(sn == "on");
        return true;
    }
    // Every other verb needs a serial number.
    if (sn.empty()) return false;
    int number = 0;
    if (verb == "type1") {
        request(sn, 1);
    } else if (verb == "schedule") {
        std::string times, topics;
        in >> times >> topics;
        ordered_json schedule = ordered_json::object();
        if (!times.empty()) {
            // A TIMES that is not a whole number rejects the line. "schedule AB 3 a;b" sends
            // {"schedule":{"times":3,"topics":["a","b"]}}, and with neither TIMES nor TOPICS the
            // schedule is an empty object.
            if (!whole_number(times, &number)) return false;
            schedule["times"] = number;
        }
        if (!topics.empty()) schedule["topics"] = split(topics, ';');
        request(sn, 1, {{"schedule", schedule}});
    } else if (verb == "disconnect") {
        request(sn, 2);
    } else if (verb == "get") {
        std::vector<std::string> keys;
        for (std::string key; in >> key;) keys.push_back(key);
        // Without any keys the get request carries no keys field at all.
        request(sn, 3, keys.empty() ? ordered_json::object() : ordered_json{{"keys", keys}});
    } else if (verb == "download") {
        in >> arg;
        // Only "upgrade" or nothing is accepted, and the choice is sent as a boolean.
        if (!arg.empty() && arg != "upgrade") return false;
        request(sn, 4, {{"upgrade", arg == "upgrade"}});
    } else if (verb == "upload") {
        in >> arg;
        // If no WHAT is given, the request asks for "status".
        request(sn, 5, {{"what", arg.empty() ? "status" : arg}});
    } else if (verb == "command") {
        std::string text = rest_of(in);
        if (text.empty()) return false;
        request(sn, 6, {{"command", text}});
    } else if (verb == "request") {
        in >> arg;
        if (!whole_number(arg, &number)) return false;
        // Any whole number is sent with no further fields, and one outside 1 to 6 is recorded as
        // "request".
        request(sn, number);
    } else {
        return false;
    }
    return true;
}

// Each setter changes one policy field through policy_.change, which handle's next read of the
// policy sees.
void CloudSim::set_join_result(int r) {
    policy_.change([r](CloudPolicy &p) { p.join_result = r; });
}

void CloudSim::set_config_result(int r) {
    policy_.change([r](CloudPolicy &p) { p.config_result = r; });
}

void CloudSim::set_need_image(bool on) {
    policy_.change([on](CloudPolicy &p) { p.need_image = on; });
}

void CloudSim::set_answer(bool on) {
    policy_.change([on](CloudPolicy &p) { p.answer = on; });
}

}  // namespace sim
