// scriptcheck: checks an agent's Lua script against what the agent reads
// of it, on a PC, before it reaches an AP.
#include <cstdio>
#include <string>

#include "check.h"

int main(int argc, char **argv) {
    scriptcheck::Options opts;
    std::string error;
    if (!scriptcheck::parse_options(argc, argv, &opts, &error)) {
        std::fprintf(stderr, "scriptcheck: %s\n%s", error.c_str(), scriptcheck::kUsage);
        return scriptcheck::kExitNoLoad;
    }
    std::string out, err;
    const int status = scriptcheck::run_check(opts, &out, &err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    return status;
}
