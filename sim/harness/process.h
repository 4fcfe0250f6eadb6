// A child process: started with its standard streams where the caller wants
// them, waited for, signalled and ended. The broker, the sandbox launcher
// and the bench's baseline programs all run as one.
#pragma once

#include <sys/types.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace sandbox {

// A program still running when its handle goes away is stopped.
class Process {
  public:
    Process(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // Reaps it once it ended.
    bool running();
    // Waits for the end: the exit status (or 128 + signal number), -1 on timeout.
    int wait(int timeout_ms);
    // SIGTERM while it runs (a sandbox launcher passes it on inside).
    void terminate();
    // Waits up to `grace_ms`, then SIGKILL (to the whole group when it has
    // one of its own); the status.
    int end(int grace_ms);
    // terminate(), then end(grace_ms).
    int stop(int grace_ms = 1000);

  private:
    pid_t pid_;
    bool own_group_;
    int status_ = -1;
};

// What a child starts with. Each standard stream (0, 1, 2) is the given
// descriptor when there is one, else the named file (error named as output:
// one file for both), else the caller's own.
struct Spawn {
    std::vector<std::string> argv;  // argv[0]: a path, or a name in PATH with search_path
    std::array<int, 3> fds = {-1, -1, -1};
    std::array<std::string, 3> files;
    bool append = false;     // files opened for writing are appended to, not emptied
    bool own_group = false;  // a process group of its own, killed whole
    bool search_path = false;
};

// Throws std::runtime_error ("cannot start PROGRAM: reason") when it cannot
// be started.
std::unique_ptr<Process> spawn(const Spawn &s);

struct Result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output (and error, when merged)
    std::string err;  // standard error
};

// Runs argv (argv[0] a path) to its end, its input /dev/null, and collects
// what it printed; standard error goes with the output into `out` when
// `merge_err`. A program still running after `timeout_s` is killed.
Result run_program(const std::vector<std::string> &argv, int timeout_s = 30,
                   bool merge_err = false);

}  // namespace sandbox
