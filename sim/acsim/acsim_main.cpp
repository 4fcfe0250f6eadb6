// acsim: the controller simulator as a command, for the demo and for trying
// the agent by hand. Prints what it hears and says until interrupted, and
// takes commands on standard input, one per line:
//   run SN CODE      a run message with action CODE (0, 1, 3, 4, 5, ...)
//   update SN        a firmware update request (action 4)
//   userinfo SN      a user-information request (action 5)
//   heartbeats on|off
//
//   acsim [-h host] [-p port] [-j join_result] [-c config_result] [-q] [-v]
// -q: stop answering heartbeats from the start.
// -v: each message's whole payload too, on the line after its reading.
#include "acsim.h"
#include "sim_main.h"

int main(int argc, char **argv) {
    const sim::SimCommand cmd{"acsim", "qv", " [-q] [-v]", false};
    sim::AcSettings s;
    bool verbose = false;
    auto own_flag = [&](int flag) {
        if (flag == 'q') s.answer_heartbeats = false;
        if (flag == 'v') verbose = true;
    };
    if (!sim::read_options(argc, argv, cmd, s, s, own_flag)) return sim::kUsageStatus;
    sim::AcSim ac(s);
    ac.on_event([verbose](const sim::SimEvent &e) {
        sim::print_event(sim::describe_ac(e), verbose ? &e.payload : nullptr);
    });
    return sim::serve(cmd, ac);
}
