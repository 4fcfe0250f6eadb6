/*
 * Starts children with posix_spawn, with their standard streams placed as a Spawn describes, and
 * tracks each child through a Process handle. The handle reaps the child with waitpid and caches
 * the status once it is known. wait polls every 10 ms with WNOHANG. terminate sends SIGTERM, end
 * escalates to SIGKILL after a grace period, and the destructor stops a child not yet reaped.
 * run_program ties these together with two pipes that poll drains until both close or the deadline
 * passes.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

// The child inherits this process's environment.
extern char **environ;

namespace sandbox {
namespace {

// posix_spawn's file actions and attributes, released with it.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
};

void set_streams(const Spawn &s, posix_spawn_file_actions_t &actions) {
    for (int fd = 0; fd < 3; ++fd) {
        if (s.fds[fd] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, s.fds[fd], fd);
            continue;
        }
        const std::string &file = s.files[fd];
        if (file.empty()) continue;
        int shared = -1;
        // When stream 2 names the same file as stream 1, the file is opened once and duplicated,
        // so output and error share one offset instead of writing over each other. Stream 0 is
        // never a source here, since the loop starts at 1.
        for (int earlier = 1; earlier < fd; ++earlier)
            if (s.fds[earlier] < 0 && s.files[earlier] == file) shared = earlier;
        if (shared >= 0) {
            // File actions run in order, so stream `shared` is already open in the child when it
            // is duplicated.
            posix_spawn_file_actions_adddup2(&actions, shared, fd);
        } else {
            // Input is opened read-only. Output files are created with mode 0644 and are emptied
            // unless append is set.
            int flags = fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC);
            posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), flags, 0644);
        }
    }
}

// Reads both pipes until they close or the deadline passes.
bool drain(int out_fd, int err_fd, Result &r, std::chrono::steady_clock::time_point deadline) {
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // When the deadline passes before both pipes close, the result is false, and whatever was
        // read stays in r.
        if (left.count() <= 0) return false;
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read. Its 0 or -1 then retires the descriptor,
            // and poll ignores a negative fd from then on.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

// Both ends of a pipe, closed with it.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // O_CLOEXEC keeps both ends out of any child. The spawned child receives a write end only
        // through its dup2 action, and the copy dup2 makes does not carry the flag.
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

}  // namespace

std::unique_ptr<Process> spawn(const Spawn &s) {
    if (s.argv.empty()) throw std::runtime_error("cannot start a program without a name");
    std::vector<char *> argv;
    for (auto &a : s.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    SpawnSetup setup;
    set_streams(s, setup.actions);
    // The child starts as from a shell: every signal at its default, none
    // blocked, whatever this process ignores (its MQTT clients ignore
    // SIGPIPE, say).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (s.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, not through errno.
    int rc = (s.search_path ? posix_spawnp : posix_spawn)(&pid, argv[0], &setup.actions,
                                                          &setup.attr, argv.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start " + s.argv[0] + ": " + std::strerror(rc));
    return std::make_unique<Process>(pid, s.own_group);
}

Process::~Process() {
    if (status_ < 0) stop();
}

bool Process::running() {
    return status_ < 0 && wait(0) < 0;
}

int Process::wait(int timeout_ms) {
    if (status_ >= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // A signalled child is encoded as 128 + the signal number, as a shell does; SIGKILL
            // (9), for example, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Process::terminate() {
    if (running()) kill(pid_, SIGTERM);
}

int Process::end(int grace_ms) {
    if (wait(grace_ms) >= 0) return status_;
    // With a group of its own, the negative pid signals the whole group, which also reaches the
    // child's descendants.
    kill(own_group_ ? -pid_ : pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

int Process::stop(int grace_ms) {
    terminate();
    return end(grace_ms);
}

Result run_program(const std::vector<std::string> &argv, int timeout_s, bool merge_err) {
    Pipe out, err;
    Spawn s;
    s.argv = argv;
    s.files[0] = "/dev/null";
    s.fds = {-1, out.fd[1], merge_err ? out.fd[1] : err.fd[1]};
    std::unique_ptr<Process> p = spawn(s);
    // Closing this process's write ends lets the reads see end of file once the child and its
    // descendants close theirs.
    out.close_end(1);
    err.close_end(1);
    Result r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    // On timeout the child is killed, and end then gets whatever time is left, which may be 0.
    if (!drain(out.fd[0], err.fd[0], r, deadline)) kill(p->pid(), SIGKILL);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    r.status = p->end(static_cast<int>(std::max<long long>(0, left.count())));
    return r;
}

}  // namespace sandbox
