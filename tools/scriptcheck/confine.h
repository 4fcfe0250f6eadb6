// What a checked script may not do. scriptcheck runs scripts from other
// people with its user's rights, so the script it checks cannot change files
// (io.open for writing, io.output to a file, os.remove, os.rename,
// os.tmpname), load native code (package.loadlib, a C module other than the
// allowed ones, a precompiled chunk), end the process (os.exit) or reach
// into the interpreter (the debug library beyond traceback, getinfo and
// gethook; debug.sethook raises as in the agents). Each attempt is refused
// the way the function fails anyway (nil and a message; os.exit and
// debug.sethook raise) and reported to a watch. Reading files stays: the
// samples read /proc/uptime.
#pragma once

#include <string>
#include <vector>

struct lua_State;

namespace scriptcheck {

struct ConfineWatch {
    // `what` is the function ("io.open"), `detail` its argument in words.
    void (*refused)(void *ctx, const char *what, const char *detail);
    void *ctx;
};

// The C modules a script may require by default: the one the samples use
// (`require "cjson"`). scriptcheck --c-module adds others.
extern const std::vector<std::string> kAllowedCModules;

// Loads the allowed C modules (those present: a missing one fails the
// script's require as it would anyway), then installs the refusals under
// `watch` (which must outlive the state's use of them). Runs in protected
// mode: false when the state had no memory for it.
bool confine_script(lua_State *L, const ConfineWatch *watch,
                    const std::vector<std::string> &c_modules);

// Why `what` ("io.open", "os.exit", "require") is refused, in a few words.
const char *refusal_reason(const char *what);

// Whether the file at `path` is a precompiled chunk (which Lua 5.1 runs
// unchecked, so it can do what native code does).
bool precompiled_chunk(const std::string &path);

}  // namespace scriptcheck
