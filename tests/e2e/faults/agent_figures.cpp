/*
 * Measures a sandboxed agent from the host's /proc. find_agent_pid maps every process to its
 * parent, then walks breadth-first down from the launcher until a child's comm matches.
 * read_figures reads the thread count, the number of descriptor entries and Private_Dirty.
 * steady_private_dirty_kb repeats those readings and keeps the largest.
 */
#include "agent_figures.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace faults {
namespace {

// A file that cannot be read yields an empty string, which the callers take as "process gone".
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Numbered entries of a /proc folder.
std::vector<int> numbered_entries(const std::string &dir) {
    std::vector<int> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long n = std::strtol(e->d_name, &end, 10);
        // Only names that are wholly a number count, so ".", ".." and "self" are skipped.
        if (end != e->d_name && *end == '\0') out.push_back(static_cast<int>(n));
    }
    closedir(d);
    return out;
}

// The parent pid from /proc/PID/stat (the name in parentheses may hold
// spaces and parentheses itself: the fields start after the last ')').
int parent_of(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = -1;
    // The first two fields after ')' are the state and the parent pid, e.g. " S 7 ..." gives 7.
    rest >> state >> ppid;
    return ppid;
}

// The number after `key` in a "Key:   value" file, or -1.
long field(const std::string &text, const std::string &key) {
    size_t at = text.find("\n" + key);
    // A key at the very start matches at 0; otherwise the match begins after a newline, which ++at
    // steps over, so "XThreads:" is never taken for "Threads:".
    if (text.compare(0, key.size(), key) == 0)
        at = 0;
    else if (at != std::string::npos)
        ++at;
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

int find_agent_pid(int launcher_pid, const std::string &comm) {
    std::multimap<int, int> children;
    // A process that vanished mid-scan is filed under parent -1 and never reached.
    for (int pid : numbered_entries("/proc")) children.emplace(parent_of(pid), pid);
    std::deque<int> todo = {launcher_pid};
    while (!todo.empty()) {
        int pid = todo.front();
        todo.pop_front();
        auto range = children.equal_range(pid);
        for (auto it = range.first; it != range.second; ++it) {
            std::string name = slurp("/proc/" + std::to_string(it->second) + "/comm");
            if (!name.empty() && name.back() == '\n') name.pop_back();
            // Children are tested before any grandchild is queued, so the shallowest match wins.
            if (name == comm) return it->second;
            todo.push_back(it->second);
        }
    }
    return -1;
}

bool read_figures(int pid, Figures &out) {
    std::string base = "/proc/" + std::to_string(pid);
    std::string status = slurp(base + "/status");
    std::string rollup = slurp(base + "/smaps_rollup");
    if (status.empty() || rollup.empty()) return false;
    out.threads = static_cast<int>(field(status, "Threads:"));
    out.private_dirty_kb = field(rollup, "Private_Dirty:");
    auto fds = numbered_entries(base + "/fd");
    out.fds = static_cast<int>(fds.size());
    // A zero or missing field, or no descriptors, is reported as failure.
    return out.threads > 0 && out.private_dirty_kb >= 0 && !fds.empty();
}

long steady_private_dirty_kb(int pid, int readings) {
    long most = -1;
    for (int i = 0; i < readings; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Figures f;
        // One failed reading discards the earlier ones.
        if (!read_figures(pid, f)) return -1;
        most = std::max(most, f.private_dirty_kb);
    }
    return most;
}

std::string describe(const Figures &f) {
    return "threads " + std::to_string(f.threads) + ", fds " + std::to_string(f.fds) +
           ", Private_Dirty " + std::to_string(f.private_dirty_kb) + " kB";
}

}  // namespace faults
