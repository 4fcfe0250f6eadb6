// scriptcheck: checks an agent's Lua script against what the agent reads
// of it, on a PC, before it reaches an AP.
#include <unistd.h>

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
    // What the script prints itself (print, io.write) goes to standard
    // error while it runs: standard output carries the report alone, so
    // that --json reads as JSON.
    std::fflush(stdout);
    const int saved = dup(1);
    if (saved >= 0) dup2(2, 1);
    const int status = scriptcheck::run_check(opts, &out, &err);
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    }
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    return status;
}
