// One check of a script: the probe that runs it, the contract it is held
// to, and the record of everything read and called, with the findings made
// as it goes. The agents' runs (fenwire_run.cpp, ostrel_run.cpp) drive it
// in the order their states read and call.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "contract.h"
#include "probe.h"

namespace scriptcheck {

enum class Severity { kError, kNote };

struct Finding {
    Severity severity;
    std::string subject;  // the global or function
    std::string text;
};

// A contract function the run did not call, and why.
struct Unreached {
    std::string function;
    std::string why;
};

// A golden file that a replay found changed.
struct Difference {
    std::string file;
    std::string diff;  // "-" recorded lines, "+" this run's, with their call's header
};

struct Run {
    std::string agent;
    std::string script;
    std::string inputs;  // where the sample messages came from
    luacall::ScriptLimits limits;
    std::vector<Command> load_commands;
    std::vector<GlobalRecord> globals;  // in the order read; functions' presence first
    std::vector<CallRecord> calls;      // in the order made
    std::vector<Unreached> unreached;
    std::vector<Finding> findings;  // each once
    std::string replay_dir;         // set when compared with a recording
    std::vector<Difference> replay;

    int errors() const;
};

class Session {
  public:
    Session(const Contract &contract, Probe &probe, Run &run);

    // Looks up every function of the contract (present, a function).
    void check_functions();
    // Reads a global of the contract and checks what the agent makes of it.
    Value global(const char *name);
    // Sets a global as the agent does (ostrel's isReboot).
    void write(const char *name, int value);
    // Calls a function of the contract with as many results as the agent
    // takes; the record stays valid until the next call.
    const CallRecord &call(const char *name, std::vector<Arg> args, std::string input);
    // Notes that the run did not reach `name` (once it has been called, it
    // is reached).
    void unreached(const char *name, std::string why);

    void add(Severity severity, const std::string &subject, const std::string &text);

  private:
    const Contract &contract_;
    Probe &probe_;
    Run &run_;
    std::set<std::string> absent_;  // functions whose lookup found no function
};

}  // namespace scriptcheck
