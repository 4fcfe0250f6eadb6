/*
 * Supplies each simulator command's shared parts. read_options parses the common -h, -p, -j and -c
 * letters with getopt and passes every other accepted letter to the command. serve starts the
 * simulator and feeds it standard input's lines. SIGINT and SIGTERM only set stop_requested, which
 * serve hands to serve_commands.
 */
#include "sim_main.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "command_input.h"

namespace sim {
namespace {

// Only on_signal writes this; volatile sig_atomic_t is the type a handler may set while the
// command loop reads it.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) {
    stop_requested = 1;
}

void print_usage(const SimCommand &cmd) {
    std::fprintf(stderr, "usage: %s [-h host] [-p port] [-j join_result] [-c config_result]%s\n",
                 cmd.name, cmd.own_usage);
}

// The common options' letters, then the command's own.
std::string option_letters(const SimCommand &cmd) {
    return std::string("h:p:j:c:") + cmd.own_flags;
}

}  // namespace

bool read_options(int argc, char **argv, const SimCommand &cmd, SimSettings &settings,
                  ProvisionResults &results, const std::function<void(int flag)> &own_flag) {
    const std::string letters = option_letters(cmd);
    // getopt returns '?' for an unknown letter or a missing argument. atoi turns a non-number into
    // 0.
    for (int c; (c = getopt(argc, argv, letters.c_str())) != -1;) {
        switch (c) {
            case 'h':
                settings.host = optarg;
                break;
            case 'p':
                settings.port = std::atoi(optarg);
                break;
            case 'j':
                results.join_result = std::atoi(optarg);
                break;
            case 'c':
                results.config_result = std::atoi(optarg);
                break;
            case '?':
                print_usage(cmd);
                return false;
            default:
                own_flag(c);
        }
    }
    // optind is the first word getopt did not take as an option.
    if (cmd.refuses_operands && optind != argc) {
        print_usage(cmd);
        return false;
    }
    return true;
}

void print_event(const std::string &reading, const std::string *payload) {
    if (payload)
        std::printf("%s\n   %s\n", reading.c_str(), payload->c_str());
    else
        std::printf("%s\n", reading.c_str());
    std::fflush(stdout);
}

int serve(const SimCommand &cmd, SimCore &sim) {
    // The handlers are installed before start, so any later signal sets the flag instead of ending
    // the process.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    sim.start();
    serve_commands(
        cmd.name, [&](const std::string &line) { return sim.command(line); }, stop_requested);
    return 0;
}

}  // namespace sim
