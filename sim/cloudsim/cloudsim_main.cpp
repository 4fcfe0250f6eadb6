// cloudsim: the cloud simulator as a command, for the demo and for trying
// the agent by hand. Prints one line per message it hears or sends until
// interrupted, and takes commands on standard input, one per line:
//   type1 SN                      a run request (type 1)
//   schedule SN [TIMES [TOPICS]]  a run request asking for TIMES scheduled
//                                 messages, on TOPICS (a;b) if given
//   disconnect SN                 the disconnect request (type 2)
//   get SN [KEY...]               a get request (type 3)
//   download SN [upgrade]         a download request (type 4), flashing the
//                                 AP's image with "upgrade"
//   upload SN [WHAT]              an upload request (type 5): status, config, stations
//   command SN TEXT...            a command request (type 6)
//   request SN TYPE               a request of any type number
//   answer on|off                 answering join and configure requests
//
//   cloudsim [-h host] [-p port] [-j join_result] [-c config_result] [-i] [-q] [-v]
// -i: the join response asks for the image step; -q: answer nothing at first.
// -v: each message's whole payload too, on the line after its reading.
#include "cloudsim.h"
#include "sim_main.h"

int main(int argc, char **argv) {
    const sim::SimCommand cmd{"cloudsim", "iqv", " [-i] [-q] [-v]", true};
    sim::CloudSettings s;
    bool verbose = false;
    auto own_flag = [&](int flag) {
        if (flag == 'i') s.need_image = true;
        if (flag == 'q') s.answer = false;
        if (flag == 'v') verbose = true;
    };
    if (!sim::read_options(argc, argv, cmd, s, s, own_flag)) return sim::kUsageStatus;
    sim::CloudSim cloud(s);
    cloud.on_event([verbose](const sim::SimEvent &e) {
        sim::print_event(sim::describe_cloud(e), verbose ? &e.payload : nullptr);
    });
    return sim::serve(cmd, cloud);
}
