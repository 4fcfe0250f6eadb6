// One script loaded as an agent loads it (the bounded state of
// common/lua_state.h, the agents' own load), and the single reads, writes
// and calls a check is made of, each through the agents' script-call core
// (common/lua_call.h) and recorded with what the agent would read of it.
//
// The script's shell commands (os.execute, io.popen) are recorded with the
// call that starts them; unless `run_commands` is set they are not run
// (os.execute gives 0, io.popen a file that reads empty). What a checked
// script may not do (confine.h) is refused and recorded the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "confine.h"
#include "lua_state.h"
#include "script_shell.h"

struct lua_State;

namespace scriptcheck {

// A value the script gave (a global or a result), and how the agents read it.
struct Value {
    std::string type = "nil";  // Lua's name of its type
    std::string text;          // a number or string in its text form
    int number = 0;            // as the agents read a number (luacall::to_int)
    bool is_bytes = false;     // the agents read it as a string (luacall::to_bytes)
    bool numeric = false;      // Lua takes it as a number (a number, or a numeric string)
    bool truth = false;        // as the agents read a boolean
};

struct Command {
    std::string how;  // "os.execute" or "io.popen"; for a refusal the function refused
    std::string text;
};

// One argument of a call: an integer or a byte string.
struct Arg {
    bool is_int = false;
    bool is_unsigned = false;  // an unsigned 32-bit figure, pushed as the agents push it
    long long number = 0;
    std::string bytes;
};
Arg int_arg(long long n);
// A counter, rate or uptime: 0 to 4294967295, reaching the script unsigned.
Arg unsigned_arg(uint32_t n);
Arg text_arg(std::string s);

struct CallRecord {
    std::string function;
    std::string input;  // what it was given, for people ("join/accept.json", "mode 0")
    std::vector<Arg> args;
    bool ran = false;  // false: the error below
    std::string error;
    std::vector<Value> results;
    std::uint64_t instructions = 0;  // in steps of the count hook (luacall::CallFigures)
    std::size_t memory = 0;          // held by the interpreter after the call
    std::size_t peak_memory = 0;
    std::vector<Command> commands;
    std::vector<Command> refused;  // what the call tried that a checked script may not do
};

struct GlobalRecord {
    std::string name;
    bool read = false;  // false: reading it raised (error)
    std::string error;
    Value value;
};

class Probe {
  public:
    // `c_modules`: the C modules the script may require (confine.h).
    explicit Probe(bool run_commands, const std::vector<std::string> &c_modules = kAllowedCModules);
    ~Probe();
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    // Loads the script as the agents do; false with the error on failure.
    bool load(const std::string &path, std::string *error);

    GlobalRecord read(const char *name);
    // Sets the global to an integer, as ostrel sets isReboot.
    bool write(const char *name, int value, std::string *error);
    CallRecord call(const char *name, const std::vector<Arg> &args, int nresults,
                    std::string input);

    luacall::ScriptLimits limits() const;
    // Commands started outside any call (by the main chunk).
    const std::vector<Command> &load_commands() const { return load_commands_; }
    // Refusals outside any call.
    const std::vector<Command> &load_refused() const { return load_refused_; }

  private:
    static bool on_command(void *ctx, const char *how, const char *command);
    static void on_refused(void *ctx, const char *what, const char *detail);

    lua_State *L_ = nullptr;
    bool run_commands_;
    luacall::CommandWatch watch_;
    std::vector<Command> *sink_;  // where commands go now
    std::vector<Command> load_commands_;
    ConfineWatch confine_;
    std::vector<Command> *refused_sink_;  // where refusals go now
    std::vector<Command> load_refused_;
};

// The bytes of a file; false when it cannot be read.
bool read_file(const std::string &path, std::string *out);

}  // namespace scriptcheck
