// The scriptcheck command: its options and one whole check, from loading
// the script to the report and the exit status.
#pragma once

#include <string>
#include <vector>

#include "inputs.h"

namespace scriptcheck {

struct Options {
    std::string agent;  // "fenwire" or "ostrel"
    std::string script;
    Inputs inputs;  // the defaults unless messages were given
    std::string inputs_origin;
    bool json = false;
    bool run_commands = false;
    // Loaded for the script (confine.h): cjson and those of --c-module.
    std::vector<std::string> c_modules;
    std::string record_dir;
    std::string replay_dir;
};

constexpr int kExitClean = 0;
constexpr int kExitFindings = 1;
constexpr int kExitNoLoad = 2;  // also a command line that cannot be used

extern const char *const kUsage;

// False with the reason when the arguments cannot be used.
bool parse_options(int argc, char **argv, Options *opts, std::string *error);

// Runs the check: the report goes to `out`, a problem of the command itself
// (a script that does not load, a recording that cannot be written) to
// `err`. Returns the exit status.
int run_check(const Options &opts, std::string *out, std::string *err);

}  // namespace scriptcheck
