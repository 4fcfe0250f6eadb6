/*
 * Parses scriptcheck's command line into Options and runs one check. The script is refused unless
 * it is a regular file, and is then loaded into a Probe. A Session over the contract, the probe
 * and a Run checks the script's functions, and the chosen agent's run feeds it the inputs. The Run
 * may be recorded to, or compared with, a golden folder before it is printed as a table or JSON;
 * the exit status comes from the Run.
 */
#include "check.h"

#include <sys/stat.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "agents.h"
#include "checks.h"
#include "golden.h"
#include "probe.h"
#include "report.h"
#include "session.h"

namespace scriptcheck {

const char *const kUsage =
    "usage: scriptcheck fenwire|ostrel SCRIPT [--messages DIR] [--join PATH] [--configure PATH]\n"
    "                   [--run PATH] [--json] [--run-commands] [--c-module NAME]...\n"
    "                   [--record DIR | --replay DIR]\n";

namespace {

// The option's value (the next argument), or null.
const char *value_of(int argc, char **argv, int *i) {
    // Moves *i onto the value so that the loop does not take it as an argument of its own; at the
    // end of argv it returns null and leaves *i alone.
    return *i + 1 < argc ? argv[++*i] : nullptr;
}

bool add_messages(Options *opts, const std::string &option, const char *value, std::string *error) {
    if (!value) {
        *error = option + " needs a path";
        return false;
    }
    // An Inputs without samples, as the defaults set by parse_options are, is emptied before the
    // first given messages go in, so given messages never mix with the defaults.
    if (!opts->inputs.samples) opts->inputs = Inputs{};  // the author's replace the defaults
    const bool ok = option == "--messages"
                        ? add_message_folder(&opts->inputs, value, error)
                        : add_inputs(&opts->inputs, option.substr(2), value, error);
    // Each path given is appended with a comma, e.g. "a, b", for the report's summary of inputs.
    if (ok) opts->inputs_origin += (opts->inputs_origin.empty() ? "" : ", ") + std::string(value);
    return ok;
}

std::string inputs_summary(const Options &opts) {
    const Inputs &in = opts.inputs;
    if (!in.samples) return "none given: an empty and a minimal one (\"\" and \"{}\") per phase";
    return opts.inputs_origin + " (" + std::to_string(in.join.size()) + " join, " +
           std::to_string(in.configure.size()) + " configure, " + std::to_string(in.run.size()) +
           " run)";
}

std::string load_failure(const Options &opts, const std::string &error) {
    if (!opts.json) return "scriptcheck: " + opts.script + " does not load: " + error + "\n";
    // error_handler_t::replace puts U+FFFD in place of invalid UTF-8 in the script path or the
    // error, so dump does not throw on them.
    nlohmann::json j{{"agent", opts.agent},
                     {"script", opts.script},
                     {"load_error", error},
                     {"exit", kExitNoLoad}};
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Compares with the recording, marking each changed function.
bool replay(const Options &opts, const Contract &contract, Session &s, Run &run, std::string *err) {
    run.replay_dir = opts.replay_dir;
    std::string error;
    if (!replay_golden(opts.replay_dir, contract, golden_files(contract, run), &run.replay,
                       &error)) {
        *err = "scriptcheck: cannot replay: " + error + "\n";
        return false;
    }
    for (const Difference &d : run.replay)
        s.add(Severity::kError, d.file.substr(0, d.file.size() - 4),
              "differs from the recording in " + opts.replay_dir);
    return true;
}

}  // namespace

bool parse_options(int argc, char **argv, Options *opts, std::string *error) {
    // The defaults are set first so that options can add to them: --c-module appends to the
    // allowed list, and the messages options replace the default inputs.
    opts->inputs = default_inputs();
    opts->c_modules = kAllowedCModules;
    std::vector<std::string> plain;
    // Options and the two plain arguments may come in any order; an unknown word starting with
    // "--" ends parsing with an error.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") {
            opts->json = true;
        } else if (a == "--run-commands") {
            opts->run_commands = true;
        } else if (a == "--c-module") {
            const char *name = value_of(argc, argv, &i);
            if (!name || !*name) {
                *error = a + " needs a module name";
                return false;
            }
            opts->c_modules.push_back(name);
        } else if (a == "--record" || a == "--replay") {
            const char *dir = value_of(argc, argv, &i);
            if (!dir) {
                *error = a + " needs a folder";
                return false;
            }
            (a == "--record" ? opts->record_dir : opts->replay_dir) = dir;
        } else if (a == "--messages" || a == "--join" || a == "--configure" || a == "--run") {
            if (!add_messages(opts, a, value_of(argc, argv, &i), error)) return false;
        } else if (a.rfind("--", 0) == 0) {
            *error = a + ": no such option";
            return false;
        } else {
            plain.push_back(a);
        }
    }
    // Exactly two plain arguments are needed, with the agent first.
    if (plain.size() != 2 || (plain[0] != "fenwire" && plain[0] != "ostrel")) {
        *error = "give the agent (fenwire or ostrel) and the script";
        return false;
    }
    // Checked after the loop, so the two options clash in either order.
    if (!opts->record_dir.empty() && !opts->replay_dir.empty()) {
        *error = "--record and --replay do not go together";
        return false;
    }
    opts->agent = plain[0];
    opts->script = plain[1];
    return true;
}

int run_check(const Options &opts, std::string *out, std::string *err) {
    const bool fenwire = opts.agent == "fenwire";
    const Contract &contract = fenwire ? fenwire_contract() : ostrel_contract();
    Probe probe(opts.run_commands, opts.c_modules);
    std::string error;
    struct stat st;
    // Lua would wait for ever on a FIFO.
    if (stat(opts.script.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *out = load_failure(opts, "not a regular file");
        return kExitNoLoad;
    }
    // A path that stat cannot look at falls through to the load, which gives its own reason.
    if (!probe.load(opts.script, &error)) {
        *out = load_failure(opts, error);
        return kExitNoLoad;
    }
    Run run;
    run.script = opts.script;
    run.inputs = inputs_summary(opts);
    Session s(contract, probe, run);
    // What the main chunk ran or tried while loading becomes notes under "(main chunk)", not
    // errors.
    for (const Command &c : probe.load_commands())
        s.add(Severity::kNote, "(main chunk)", "runs a shell command (" + c.how + "): " + c.text);
    for (const Command &c : probe.load_refused())
        s.add(Severity::kNote, "(main chunk)", refusal_text(c));
    s.check_functions();
    if (fenwire)
        run_fenwire(s, opts.inputs);
    else
        run_ostrel(s, opts.inputs);
    // The recording is made after the agent's run, so that it holds that run; a folder that cannot
    // be written ends the check with kExitNoLoad and no report.
    if (!opts.record_dir.empty() &&
        !record_golden(opts.record_dir, contract, golden_files(contract, run), &error)) {
        *err = "scriptcheck: cannot record: " + error + "\n";
        return kExitNoLoad;
    }
    // A replay adds its differences to the session before the report is built from run.
    if (!opts.replay_dir.empty() && !replay(opts, contract, s, run, err)) return kExitNoLoad;
    *out = opts.json ? json_report(contract, run) : table_report(contract, run);
    return exit_status(run);
}

}  // namespace scriptcheck
