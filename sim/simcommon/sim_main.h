// The main of a simulator command: the options every simulator takes
// (-h host, -p port, -j join_result, -c config_result), one printed line
// per event, and commands from standard input until SIGINT or SIGTERM.
// Each command adds only its own flags, its reading of an event and its
// commands.
#pragma once

#include <functional>
#include <string>

#include "sim_core.h"
#include "sim_settings.h"

namespace sim {

// The exit status of a command line that is not understood.
constexpr int kUsageStatus = 2;

struct SimCommand {
    const char *name;       // for the usage line and complaints
    const char *own_flags;  // its own option letters, none with an argument
    const char *own_usage;  // their part of the usage line, e.g. " [-q] [-v]"
    bool refuses_operands;  // false: words after the options are ignored
};

// Reads the options into `settings` and `results`, handing each of the
// command's own letters to `own_flag`. False, after the usage line on
// standard error, for a command line it does not understand.
bool read_options(int argc, char **argv, const SimCommand &cmd, SimSettings &settings,
                  ProvisionResults &results, const std::function<void(int flag)> &own_flag);

// Prints an event's reading on a line of its own and, when `payload` is
// given, the payload indented on the next, in one write so that they stay
// together.
void print_event(const std::string &reading, const std::string *payload = nullptr);

// Starts `sim` and runs the lines of standard input as its commands until
// SIGINT or SIGTERM. The exit status.
int serve(const SimCommand &cmd, SimCore &sim);

}  // namespace sim
