/*
 * Runs the simulated controller on top of SimCore: each message heard on a config topic is
 * recorded, answered through ac_answer and published back to the AP on its apsub topic. The answer
 * policy sits in a Locked wrapper; the setters change it while handle reads it with get.
 */
#include "acsim.h"

#include <cstdlib>
#include <sstream>

namespace sim {

AcSim::AcSim(const AcSettings &settings)
    : SimCore("acsim", settings, "config/+"), policy_(settings) {}

AcSim::~AcSim() {
    stop();
}

void AcSim::handle(const std::string &topic, const std::string &payload) {
    // The serial number is everything after the first '/': "config/AB12" gives "AB12", and a topic
    // without '/' gives the whole topic.
    std::string sn = topic.substr(topic.find('/') + 1);
    json msg = parse_object(payload);
    heard(sn, topic, text_field(msg, "type"), payload);
    AcAnswer a = ac_answer(msg, policy_.get());
    if (a.kind == AcAnswer::Run)
        send_run(sn, a.reset);
    else if (a.kind == AcAnswer::Message)
        send(sn, a.type, a.fields);
}

void AcSim::send(const std::string &sn, const std::string &type, const ordered_json &fields) {
    publish(sn, "apsub/" + sn, type, with_fields({{"type", type}, {"sn", sn}}, fields));
}

void AcSim::send_run(const std::string &sn, int reset) {
    send(sn, "run", {{"id", fresh_id()}, {"reset", reset}});
}

bool AcSim::command(const std::string &line) {
    std::istringstream in(line);
    std::string verb, sn, arg;
    in >> verb >> sn >> arg;
    // atoi turns a code that is not a number into 0. For "heartbeats" the second word holds on or
    // off.
    if (verb == "run" && !sn.empty() && !arg.empty())
        send_run(sn, std::atoi(arg.c_str()));
    else if (verb == "update" && !sn.empty())
        send_run(sn, 4);
    else if (verb == "userinfo" && !sn.empty())
        send_run(sn, 5);
    else if (verb == "heartbeats" && (sn == "on" || sn == "off"))
        set_answer_heartbeats(sn == "on");
    else
        return false;
    return true;
}

void AcSim::set_join_result(int r) {
    policy_.change([r](AcPolicy &p) { p.join_result = r; });
}

void AcSim::set_config_result(int r) {
    policy_.change([r](AcPolicy &p) { p.config_result = r; });
}

void AcSim::set_answer_heartbeats(bool on) {
    policy_.change([on](AcPolicy &p) { p.answer_heartbeats = on; });
}

}  // namespace sim
