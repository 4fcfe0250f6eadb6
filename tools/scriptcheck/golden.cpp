/*
 * Turns a run into golden texts and stores or checks them. golden_files makes one text per called
 * function, listing its calls in order, plus globals.txt. record_golden writes those texts into a
 * folder and deletes the contract's files this run did not make. replay_golden compares them with
 * the folder and reports each differing file with a line diff. Only file names the contract can
 * produce are ever read or removed.
 */
#include "golden.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "probe.h"
#include "report.h"

namespace scriptcheck {
namespace {

constexpr const char *kGlobalsFile = "globals.txt";
constexpr const char *kSuffix = ".txt";
// Past this many line pairs a diff shows every line of both sides.
constexpr std::size_t kMostPairs = 4u * 1000 * 1000;

// A block such as "call 2: input", then indented command and result lines. A call that did not run
// lists its commands and its error, with no results. A result's text is shown only when it is
// bytes.
std::string call_text(const CallRecord &c, int number) {
    std::string out =
        "call " + std::to_string(number) + (c.input.empty() ? "" : ": " + c.input) + "\n";
    for (const Command &cmd : c.commands) out += "  command " + cmd.how + ": " + cmd.text + "\n";
    if (!c.ran) return out + "  error: " + c.error + "\n";
    for (std::size_t i = 0; i < c.results.size(); ++i) {
        const Value &v = c.results[i];
        out += "  result " + std::to_string(i + 1) + ": " + v.type;
        if (v.is_bytes) out += " " + quoted(v.text);
        out += "\n";
    }
    return out;
}

// Splits at '\n' with no trailing empty line: "a\nb\n" gives {"a","b"}, "a\n\nb" gives
// {"a","","b"}, and "" gives no lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

bool is_header(const std::string &line) {
    // rfind from position 0 tests only for the prefix.
    return line.rfind("call ", 0) == 0;
}

// The golden files of the contract that `dir` holds.
bool recorded_names(const std::string &dir, const Contract &contract, std::set<std::string> *out,
                    std::string *error) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    // Only globals.txt and the contract's function files count, so "." and "..", other contracts'
    // files and anything else in `dir` are left out.
    std::set<std::string> ours{kGlobalsFile};
    for (const FunctionRule &f : contract.functions) ours.insert(f.name + std::string(kSuffix));
    while (const dirent *e = readdir(d))
        if (ours.count(e->d_name)) out->insert(e->d_name);
    closedir(d);
    return true;
}

}  // namespace

std::map<std::string, std::string> golden_files(const Contract &contract, const Run &run) {
    std::map<std::string, std::string> files;
    std::map<std::string, int> numbers;
    // Calls are numbered per function from 1 in run order, e.g. the third getStaInfo call heads
    // "call 3".
    for (const CallRecord &c : run.calls)
        files[c.function + kSuffix] += call_text(c, ++numbers[c.function]);
    std::string globals;
    for (const GlobalRecord &g : run.globals) {
        const GlobalRule *rule = contract.global(g.name);
        // Globals the contract does not name are left out; globals.txt is written even when empty.
        if (!rule) continue;
        globals +=
            g.name + ": " +
            (g.read ? g.value.type + " " + shown(g.value, rule->value.read) : "error: " + g.error) +
            "\n";
    }
    files[kGlobalsFile] = globals;
    return files;
}

bool record_golden(const std::string &dir, const Contract &contract,
                   const std::map<std::string, std::string> &files, std::string *error) {
    // An existing `dir` is accepted. If the name is a file rather than a folder, the error comes
    // from opendir below.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    // Files of functions no longer called would compare as recorded.
    std::set<std::string> old;
    if (!recorded_names(dir, contract, &old, error)) return false;
    for (const std::string &name : old)
        if (!files.count(name)) std::remove((dir + "/" + name).c_str());
    for (const auto &f : files) {
        // Truncates any earlier contents; the flush result catches failed writes.
        std::ofstream out(dir + "/" + f.first, std::ios::binary | std::ios::trunc);
        out << f.second;
        if (!out.flush()) {
            *error = dir + "/" + f.first + ": cannot be written";
            return false;
        }
    }
    return true;
}

bool replay_golden(const std::string &dir, const Contract &contract,
                   const std::map<std::string, std::string> &files, std::vector<Difference> *out,
                   std::string *error) {
    // The union of recorded and current names, so a file on one side only is still reported.
    std::set<std::string> names;
    if (!recorded_names(dir, contract, &names, error)) return false;
    for (const auto &f : files) names.insert(f.first);
    for (const std::string &name : names) {
        std::string recorded;
        // A file that cannot be read counts as not recorded; identical files add nothing to `out`.
        const bool was = read_file(dir + "/" + name, &recorded);
        const auto now = files.find(name);
        if (!was)
            out->push_back({name, "+ not recorded: called only now\n"});
        else if (now == files.end())
            out->push_back({name, "- recorded, not called now\n"});
        else if (recorded != now->second)
            out->push_back({name, line_diff(recorded, now->second)});
    }
    return true;
}

std::string line_diff(const std::string &recorded, const std::string &now) {
    const std::vector<std::string> a = lines_of(recorded), b = lines_of(now);
    const std::size_t n = a.size(), m = b.size();
    // lcs[i][j]: the longest common run of a[i..] and b[j..].
    std::vector<std::vector<std::size_t>> lcs;
    // Above the bound the table stays empty. Then each mismatch drops the recorded line first, and
    // lines match again only where they line up by position.
    if (n * m <= kMostPairs) {
        lcs.assign(n + 1, std::vector<std::size_t>(m + 1, 0));
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                lcs[i][j] =
                    a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
    std::string out, header, shown_header;
    // Before the first changed line under a call, the last unchanged "call " line is printed once,
    // indented, as context. A changed header line is printed only as itself.
    auto changed = [&](char sign, const std::string &line) {
        if (!header.empty() && header != shown_header && !is_header(line)) {
            out += "  " + header + "\n";
            shown_header = header;
        }
        out += std::string(1, sign) + " " + line + "\n";
    };
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            if (is_header(a[i])) header = a[i];
            ++i, ++j;
        } else if (i < n && (j == m || lcs.empty() || lcs[i + 1][j] >= lcs[i][j + 1])) {
            changed('-', a[i++]);
        } else {
            changed('+', b[j++]);
        }
    }
    return out;
}

}  // namespace scriptcheck
