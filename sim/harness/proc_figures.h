// What /proc tells of a running process: CPU time, private memory, threads,
// descriptors, its children. Every reader returns 0, -1 or nothing for a
// process that is gone.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace sandbox {

// CPU time of every thread of `pid` (the first field of each thread's
// schedstat), in nanoseconds; with the commands it ran and waited for
// (cutime and cstime of its stat) when `with_children`.
double cpu_ns(pid_t pid, bool with_children = true);
// utime + stime + cutime + cstime of /proc/PID/stat in nanoseconds: the
// whole process, threads that have ended and waited children included, at
// clock-tick grain; -1 when the process is gone.
double process_cpu_ns(pid_t pid);
// CPU time of the threads of `pid` by thread name, in nanoseconds (a thread
// takes the name its creator had when it was made).
std::map<std::string, double> thread_cpu_ns(pid_t pid);
// Private_Dirty of smaps_rollup, in kB (-1 when it cannot be read).
long private_dirty_kb(pid_t pid);
std::vector<pid_t> children_of(pid_t pid);
// The first process below `pid` (nearest first) whose name is `comm`; -1
// when there is none. A sandbox launcher runs the sandbox's init, which runs
// the program in a PID namespace of its own, so the program is a grandchild;
// a child the program forked for a shell command carries the same name until
// it execs, but lies deeper.
pid_t find_descendant(pid_t pid, const std::string &comm);

// What a running agent costs, as the fault scenarios compare it.
struct Figures {
    int threads = -1;
    int fds = -1;
    long private_dirty_kb = -1;
};

// Threads (/proc/PID/status), entries of /proc/PID/fd and Private_Dirty of
// /proc/PID/smaps_rollup; false when the process is gone.
bool read_figures(pid_t pid, Figures &out);

std::string describe(const Figures &f);

// Private_Dirty in kB, the largest of `readings` readings 100 ms apart; -1
// when the process is gone. Between a fork for a shell command and the
// child's exec the two share their pages, and a single reading then falls
// to a few kB.
long steady_private_dirty_kb(pid_t pid, int readings = 5);

}  // namespace sandbox
