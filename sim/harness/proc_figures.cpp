/*
 * Reads figures of a live process from /proc. CPU time comes from each thread's schedstat or from
 * the tick counts in stat. Threads and private memory come from status and smaps_rollup, and
 * descriptors and children come from directory and file listings. A process that is gone shows up
 * as files that cannot be opened, which the helpers turn into 0, -1, empty results or false.
 * find_descendant walks the tree breadth first through the children files, and
 * steady_private_dirty_kb repeats read_figures.
 */
#include "proc_figures.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "files.h"

namespace sandbox {
namespace {

std::string proc(pid_t pid, const std::string &entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

double schedstat_ns(const std::string &task_dir) {
    std::ifstream f(task_dir + "/schedstat");
    double ns = 0;
    // The first number in schedstat is the thread's time on the CPU in ns. A thread that ended
    // between listing and reading gives 0.
    return f >> ns ? ns : 0;
}

// The sum of fields `first` to `last` of /proc/PID/stat (clock ticks) in
// nanoseconds, or -1 when the file cannot be read.
double stat_ticks_ns(pid_t pid, int first, int last) {
    std::string text = slurp(proc(pid, "stat"));
    // The name in parentheses may contain spaces or ')', so fields are counted from the last ')'.
    // The +2 skips it and the following space, which leaves the state as field 3.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    int n = 3;  // after the name, state is field 3
    for (; n <= last && fields >> field; ++n)
        if (n >= first) ticks += std::atof(field.c_str());
    // Fewer fields than `last` count as unreadable. For example, with first 14 and last 17 the
    // loop reads fields 3 to 17 and sums four tick counts; at 100 ticks a second, each tick adds
    // 10 ms.
    if (n <= last) return -1;
    return ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// cutime + cstime (fields 16 and 17), in nanoseconds.
double children_cpu_ns(pid_t pid) {
    // A -1 from a process that is gone becomes 0 here, so cpu_ns still returns the sum over its
    // threads.
    return std::max(0.0, stat_ticks_ns(pid, 16, 17));
}

// The number after `key` in a "Key:   value" file, or -1.
long field(const std::string &text, const std::string &key) {
    size_t at = text.find("\n" + key);
    // A key at the very start of the text has no newline before it; otherwise `at` steps past the
    // matched newline. strtol skips the spaces after the colon.
    if (text.compare(0, key.size(), key) == 0)
        at = 0;
    else if (at != std::string::npos)
        ++at;
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

double cpu_ns(pid_t pid, bool with_children) {
    std::string dir = proc(pid, "task");
    double total = with_children ? children_cpu_ns(pid) : 0;
    for (const auto &tid : entries(dir)) total += schedstat_ns(dir + "/" + tid);
    return total;
}

double process_cpu_ns(pid_t pid) {
    return stat_ticks_ns(pid, 14, 17);
}

std::map<std::string, double> thread_cpu_ns(pid_t pid) {
    std::map<std::string, double> out;
    std::string dir = proc(pid, "task");
    for (const auto &tid : entries(dir))
        out[first_line(dir + "/" + tid + "/comm")] += schedstat_ns(dir + "/" + tid);
    return out;
}

long private_dirty_kb(pid_t pid) {
    std::string rollup = slurp(proc(pid, "smaps_rollup"));
    return rollup.empty() ? -1 : field(rollup, "Private_Dirty:");
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::string base = proc(pid, "task/");
    for (const auto &tid : entries(base)) {
        std::istringstream in(slurp(base + tid + "/children"));
        for (pid_t child; in >> child;) out.push_back(child);
    }
    return out;
}

pid_t find_descendant(pid_t pid, const std::string &comm) {
    std::deque<pid_t> todo = {pid};
    while (!todo.empty()) {
        pid_t p = todo.front();
        todo.pop_front();
        for (pid_t child : children_of(p)) {
            if (first_line(proc(child, "comm")) == comm) return child;
            todo.push_back(child);
        }
    }
    return -1;
}

bool read_figures(pid_t pid, Figures &out) {
    std::string status = slurp(proc(pid, "status"));
    std::string rollup = slurp(proc(pid, "smaps_rollup"));
    if (status.empty() || rollup.empty()) return false;
    out.threads = static_cast<int>(field(status, "Threads:"));
    out.private_dirty_kb = field(rollup, "Private_Dirty:");
    size_t fds = entries(proc(pid, "fd")).size();
    out.fds = static_cast<int>(fds);
    // False when any figure is missing; zero descriptors also counts as missing.
    return out.threads > 0 && out.private_dirty_kb >= 0 && fds > 0;
}

long steady_private_dirty_kb(pid_t pid, int readings) {
    long most = -1;
    for (int i = 0; i < readings; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Figures f;
        if (!read_figures(pid, f)) return -1;
        most = std::max(most, f.private_dirty_kb);
    }
    return most;
}

std::string describe(const Figures &f) {
    return "threads " + std::to_string(f.threads) + ", fds " + std::to_string(f.fds) +
           ", Private_Dirty " + std::to_string(f.private_dirty_kb) + " kB";
}

}  // namespace sandbox
