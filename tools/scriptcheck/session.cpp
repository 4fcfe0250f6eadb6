/*
 * Records one check of a script: a Session holds the contract, the probe and the Run it fills.
 * Each step reads or calls through the probe, checks the record against the contract's rule, and
 * appends record and findings to the run in order. Findings are added without duplicates. Calls
 * drop follow-on failures only for functions that check_functions has already found absent.
 */
#include "session.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "checks.h"

namespace scriptcheck {
namespace {

// Where both agents flash from; they never write it themselves.
constexpr const char *kImagePath = "/tmp/firmware.img";

// lstat does not follow links, so only a regular file at the path counts; a symlink to one does
// not.
bool image_in_place() {
    struct stat st;
    return lstat(kImagePath, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int Run::errors() const {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(), [](const Finding &f) {
        return f.severity == Severity::kError;
    }));
}

// Linear search where the first rule with the name wins; nullptr means the contract has no such
// function.
const FunctionRule *Contract::function(const std::string &name) const {
    for (const FunctionRule &f : functions)
        if (name == f.name) return &f;
    return nullptr;
}

const GlobalRule *Contract::global(const std::string &name) const {
    for (const GlobalRule &g : globals)
        if (name == g.name) return &g;
    return nullptr;
}

Session::Session(const Contract &contract, Probe &probe, Run &run)
    : contract_(contract), probe_(probe), run_(run) {
    run_.agent = contract.agent;
    run_.limits = probe.limits();
}

// A finding equal in severity, subject and text to an earlier one is dropped, so repeated calls
// failing alike report once.
void Session::add(Severity severity, const std::string &subject, const std::string &text) {
    for (const Finding &f : run_.findings)
        if (f.severity == severity && f.subject == subject && f.text == text) return;
    run_.findings.push_back({severity, subject, text});
}

void Session::check_functions() {
    for (const FunctionRule &rule : contract_.functions) {
        GlobalRecord rec = probe_.read(rule.name);
        const std::vector<Finding> found = check_presence(rule, rec);
        // Any presence finding, whatever its severity, marks the function absent.
        if (!found.empty()) absent_.insert(rule.name);
        for (const Finding &f : found) add(f.severity, f.subject, f.text);
        run_.globals.push_back(std::move(rec));
    }
}

Value Session::global(const char *name) {
    GlobalRecord rec = probe_.read(name);
    // A global the contract has no rule for is still recorded, but unchecked.
    if (const GlobalRule *rule = contract_.global(name))
        for (const Finding &f : check_global(*rule, rec)) add(f.severity, f.subject, f.text);
    // Copied out before the record is moved into the run.
    Value v = rec.value;
    run_.globals.push_back(std::move(rec));
    return v;
}

void Session::write(const char *name, int value) {
    std::string error;
    if (!probe_.write(name, value, &error))
        add(Severity::kError, name, "setting it raises: " + error);
}

const CallRecord &Session::call(const char *name, std::vector<Arg> args, std::string input) {
    const FunctionRule *rule = contract_.function(name);
    // A function outside the contract is called with zero results and gets no checks.
    const int nresults = rule ? static_cast<int>(rule->results.size()) : 0;
    run_.calls.push_back(probe_.call(name, args, nresults, std::move(input)));
    // Points into run_.calls, so the next push_back can reallocate and invalidate it.
    const CallRecord &rec = run_.calls.back();
    if (rule) {
        const bool absent = absent_.count(name) > 0;
        for (const Finding &f : check_call(*rule, rec, image_in_place())) {
            // A missing function's failures say no more than "missing".
            if (absent && f.text.rfind("the call fails", 0) == 0) continue;
            add(f.severity, f.subject, f.text);
        }
    }
    return rec;
}

void Session::unreached(const char *name, std::string why) {
    // A function already called or already noted adds nothing.
    for (const CallRecord &c : run_.calls)
        if (c.function == name) return;
    for (const Unreached &u : run_.unreached)
        if (u.function == name) return;
    add(Severity::kNote, name, "not called: " + why);
    run_.unreached.push_back({name, std::move(why)});
}

}  // namespace scriptcheck
