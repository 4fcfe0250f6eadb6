/*
 * Turns a finished Run and the agent's Contract into either a fixed-width text report or an
 * indented JSON document, each returned as a string. Per-function figures come from summarize,
 * which folds every CallRecord of one function into counts of calls and failures, result shapes,
 * the agent's readings and the peak cost. Verdicts come from the findings whose subject matches a
 * global or function name. Globals appear once each, by their last read, and functions in the
 * contract's order, so a function with no calls still gets a row with its reason. exit_status sets
 * the process status from error findings alone.
 */
#include "report.h"

#include "checks.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace scriptcheck {
namespace {

using json = nlohmann::ordered_json;

// What one function did over all its calls.
struct Summary {
    // Failed calls are counted here too.
    int calls = 0;
    int failed = 0;
    // Each distinct list of result types, joined by commas; "-" for a call that returned nothing.
    std::set<std::string> shapes;                 // "number", "string,string"
    std::vector<std::set<std::string>> readings;  // per result: what the agent made of it
    // Only results whose rule has a limit above 0 count; bound is the largest such limit.
    std::size_t longest = 0;                      // of its texts with a bound
    std::size_t bound = 0;
    // Instructions and memory are taken over failed calls as well as successful ones.
    std::uint64_t instructions = 0;  // most in one call
    std::size_t memory = 0;          // most held after a call
};

// Walks every call of the run and keeps only those of rule.name.
Summary summarize(const FunctionRule &rule, const Run &run) {
    Summary s;
    for (const CallRecord &c : run.calls) {
        if (c.function != rule.name) continue;
        ++s.calls;
        s.instructions = std::max(s.instructions, c.instructions);
        s.memory = std::max(s.memory, c.memory);
        if (!c.ran) {
            ++s.failed;
            continue;
        }
        std::string shape;
        // readings grows to the widest call's result count and never shrinks, so a later call with
        // fewer results keeps earlier sets.
        s.readings.resize(c.results.size());
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            shape += (i ? "," : "") + c.results[i].type;
            // Results beyond what the rule describes add to the shape but get no reading.
            if (i < rule.results.size()) {
                const std::string r = reading(rule.results[i], c.results[i]);
                if (!r.empty()) s.readings[i].insert(r);
            }
            if (i < rule.results.size() && rule.results[i].limit > 0) {
                s.bound = std::max(s.bound, rule.results[i].limit);
                s.longest = std::max(s.longest, c.results[i].text.size());
            }
        }
        s.shapes.insert(shape.empty() ? "-" : shape);
    }
    return s;
}

// "error" when the subject has an error finding, else "note" or "ok".
std::string verdict(const Run &run, const std::string &subject) {
    // The first error finding settles the verdict; notes only lift it from "ok".
    std::string v = "ok";
    for (const Finding &f : run.findings) {
        if (f.subject != subject) continue;
        if (f.severity == Severity::kError) return "ERROR";
        v = "note";
    }
    return v;
}

// The first reason recorded for the function, or null when none was.
const char *why_unreached(const Run &run, const std::string &function) {
    for (const Unreached &u : run.unreached)
        if (u.function == function) return u.why.c_str();
    return nullptr;
}

// Truncates: 999 gives "<1k", 12345 gives "12k".
std::string thousands(std::uint64_t instructions) {
    return instructions < 1000 ? "<1k" : std::to_string(instructions / 1000) + "k";
}

// Rounds up to whole KiB: 1 byte gives 1 KiB, 1025 gives 2 KiB, 0 gives 0 KiB.
std::string kib(std::size_t bytes) {
    return std::to_string((bytes + 1023) / 1024) + " KiB";
}

std::string joined(const std::set<std::string> &items, const char *between = " | ") {
    std::string out;
    for (const std::string &i : items) out += (out.empty() ? "" : between) + i;
    return out;
}

// "state 1/2" for "state 1" and "state 2": a first word they share is said once.
std::string alternatives(const std::set<std::string> &items) {
    // items must not be empty; readings_text only passes non-empty sets.
    const std::string &first = *items.begin();
    const std::size_t space = first.find(' ');
    const std::string word = space == std::string::npos ? "" : first.substr(0, space + 1);
    // If any item lacks the first item's leading word, or that item has no space, the items are
    // simply joined by "/".
    for (const std::string &i : items)
        if (word.empty() || i.rfind(word, 0) != 0) return joined(items, "/");
    std::string out;
    // With the shared word "state ", "state 1" and "state 2" become "state 1" then "/2".
    for (const std::string &i : items) out += (out.empty() ? i : "/" + i.substr(word.size()));
    return out;
}

// "accepted/not accepted; reset 0/4": the readings of each result.
std::string readings_text(const Summary &s) {
    std::string out;
    for (const std::set<std::string> &r : s.readings)
        if (!r.empty()) out += (out.empty() ? "" : "; ") + alternatives(r);
    return out.empty() ? "-" : out;
}

// n must be at least 3: a 40-character name in a 32-wide column keeps 29 characters and ends in
// "...".
std::string cut(const std::string &s, std::size_t n) {
    return s.size() <= n ? s : s.substr(0, n - 3) + "...";
}

std::string row(const std::vector<std::pair<std::string, int>> &cells) {
    std::string out;
    for (const auto &c : cells) {
        std::string cell = cut(c.first, static_cast<std::size_t>(c.second));
        // Each cell is padded to its width plus one space, so columns stay aligned whatever the
        // text length.
        cell.resize(static_cast<std::size_t>(c.second) + 1, ' ');
        out += cell;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
}

// The last read of each global, in the order first read.
std::vector<const GlobalRecord *> last_reads(const Contract &contract, const Run &run) {
    // The position of a global is set by its first read, while the pointer is replaced by each
    // later read.
    std::vector<const GlobalRecord *> out;
    for (const GlobalRecord &g : run.globals) {
        if (!contract.global(g.name)) continue;  // a function's presence
        auto same = std::find_if(out.begin(), out.end(),
                                 [&g](const GlobalRecord *o) { return o->name == g.name; });
        if (same == out.end())
            out.push_back(&g);
        else
            *same = &g;
    }
    return out;
}

std::string globals_table(const Contract &contract, const Run &run) {
    std::string out = row({{"GLOBAL", 24}, {"TYPE", 8}, {"THE AGENT READS", 34}, {"VERDICT", 7}});
    for (const GlobalRecord *g : last_reads(contract, run)) {
        const GlobalRule &rule = *contract.global(g->name);
        // A raised read comes first, then an absent optional global, then the value as the rule
        // reads it.
        std::string reads = !g->read ? "(reading raises)"
                            : g->value.type == "nil" && rule.optional
                                ? "(absent: default)"
                                : shown(g->value, rule.value.read);
        out += row({{g->name, 24}, {g->value.type, 8}, {reads, 34}, {verdict(run, g->name), 7}});
    }
    return out;
}

std::string functions_table(const Contract &contract, const Run &run) {
    std::string out = row({{"FUNCTION", 32},
                           {"CALLS", 5},
                           {"RESULTS", 20},
                           {"AGENT READS", 28},
                           {"LONGEST", 10},
                           {"INSTR", 6},
                           {"MEMORY", 8},
                           {"VERDICT", 7}});
    for (const FunctionRule &rule : contract.functions) {
        const Summary s = summarize(rule, run);
        std::string v = verdict(run, rule.name);
        if (s.calls == 0) {
            const char *why = why_unreached(run, rule.name);
            // 76 spans the five middle columns: their widths 20+28+10+6+8 plus the four separating
            // spaces, so VERDICT stays aligned.
            out += row({{rule.name, 32},
                        {"0", 5},
                        {std::string("not called: ") + (why ? why : "-"), 76},
                        {v, 7}});
            continue;
        }
        std::string results = joined(s.shapes);
        // With 2 failures and shapes "number", the cell reads "2 failed, number".
        if (s.failed)
            results =
                std::to_string(s.failed) + " failed" + (results.empty() ? "" : ", " + results);
        // "-" when no result of the function has a bound; otherwise the longest text against the
        // bound.
        const std::string longest =
            s.bound ? std::to_string(s.longest) + "/" + std::to_string(s.bound) : "-";
        out += row({{rule.name, 32},
                    {std::to_string(s.calls), 5},
                    {results, 20},
                    {readings_text(s), 28},
                    {longest, 10},
                    {thousands(s.instructions), 6},
                    {kib(s.memory), 8},
                    {v, 7}});
    }
    return out;
}

std::string findings_text(const Run &run) {
    std::string out;
    // Errors are listed before notes, each group in the order recorded.
    for (Severity sev : {Severity::kError, Severity::kNote})
        for (const Finding &f : run.findings)
            if (f.severity == sev)
                out += std::string(sev == Severity::kError ? "  error  " : "  note   ") +
                       f.subject + ": " + f.text + "\n";
    return out;
}

json value_json(const Value &v) {
    json j{{"type", v.type}, {"number", v.number}};
    // text and length appear only for values the agents read as bytes.
    if (v.is_bytes) {
        j["text"] = v.text;
        j["length"] = v.text.size();
    }
    return j;
}

json call_json(const CallRecord &c) {
    json j{{"input", c.input},
           {"ran", c.ran},
           {"instructions", c.instructions},
           {"memory", c.memory},
           {"peak_memory", c.peak_memory}};
    if (!c.ran) j["error"] = c.error;
    json results = json::array();
    for (const Value &v : c.results) results.push_back(value_json(v));
    j["results"] = results;
    json commands = json::array();
    for (const Command &cmd : c.commands)
        commands.push_back({{"how", cmd.how}, {"command", cmd.text}});
    j["commands"] = commands;
    json refused = json::array();
    for (const Command &r : c.refused) refused.push_back({{"what", r.how}, {"detail", r.text}});
    j["refused"] = refused;
    return j;
}

}  // namespace

// Escapes quotes and backslashes, writes a newline as \n and every other byte below 0x20 or from
// 0x7f up as \x with two hex digits, so a tab becomes \x09 and UTF-8 shows as hex.
std::string quoted(const std::string &bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Numbers show as the agents' integer reading, booleans as their truth; text falls through to the
// quoted bytes.
std::string shown(const Value &v, Read read) {
    switch (read) {
        case Read::kNumber:
            return std::to_string(v.number);
        case Read::kBoolean:
            return v.truth ? "true" : "false";
        case Read::kText:
            break;
    }
    return quoted(v.text);
}

// Notes never change the status; a single error finding makes it 1.
int exit_status(const Run &run) {
    return run.errors() > 0 ? 1 : 0;
}

std::string table_report(const Contract &contract, const Run &run) {
    std::string out = "scriptcheck " + run.agent + " " + run.script + "\n";
    out += "  messages: " + run.inputs + "\n";
    out += "  bounds per call: " + std::to_string(run.limits.max_instructions) + " instructions, " +
           kib(run.limits.max_memory) + " (counts in steps of 1000)\n\n";
    out += globals_table(contract, run) + "\n" + functions_table(contract, run);
    const int errors = run.errors();
    // Every finding that is not an error counts as a note.
    const int notes = static_cast<int>(run.findings.size()) - errors;
    if (!run.findings.empty()) out += "\nFINDINGS\n" + findings_text(run);
    // The replay section appears only when a replay folder was given; no differences means every
    // result matched.
    if (!run.replay_dir.empty()) {
        out += "\nREPLAY against " + run.replay_dir + ": " +
               (run.replay.empty() ? "every result as recorded\n" : "changed results\n");
        for (const Difference &d : run.replay) out += "--- " + d.file + "\n" + d.diff;
    }
    out += "\n" + std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
           std::to_string(notes) + (notes == 1 ? " note" : " notes") + ": " +
           (errors ? "the agent would refuse or mis-read this script (exit 1)"
                   : "nothing the agent would refuse or mis-read (exit 0)") +
           "\n";
    return out;
}

std::string json_report(const Contract &contract, const Run &run) {
    json j{{"agent", run.agent},
           {"script", run.script},
           {"messages", run.inputs},
           {"limits",
            {{"instructions", run.limits.max_instructions}, {"memory", run.limits.max_memory}}}};
    json globals = json::array();
    for (const GlobalRecord *g : last_reads(contract, run)) {
        json e{{"name", g->name}, {"read", g->read}, {"verdict", verdict(run, g->name)}};
        if (g->read)
            e["value"] = value_json(g->value);
        else
            e["error"] = g->error;
        globals.push_back(e);
    }
    j["globals"] = globals;
    json functions = json::array();
    for (const FunctionRule &rule : contract.functions) {
        json calls = json::array();
        for (const CallRecord &c : run.calls)
            if (c.function == rule.name) calls.push_back(call_json(c));
        json f{{"name", rule.name},
               {"when", rule.when},
               {"verdict", verdict(run, rule.name)},
               {"calls", calls}};
        // Only a function with a recorded reason gets not_called.
        if (const char *why = why_unreached(run, rule.name)) f["not_called"] = why;
        functions.push_back(f);
    }
    j["functions"] = functions;
    json findings = json::array();
    for (const Finding &f : run.findings)
        findings.push_back({{"severity", f.severity == Severity::kError ? "error" : "note"},
                            {"subject", f.subject},
                            {"text", f.text}});
    j["findings"] = findings;
    if (!run.replay_dir.empty()) {
        json replay = json::array();
        for (const Difference &d : run.replay)
            replay.push_back({{"file", d.file}, {"diff", d.diff}});
        j["replay"] = {{"dir", run.replay_dir}, {"differences", replay}};
    }
    j["errors"] = run.errors();
    j["exit"] = exit_status(run);
    // The replace handler substitutes invalid UTF-8 from the script's texts instead of letting
    // dump throw.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace scriptcheck
