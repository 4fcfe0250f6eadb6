#include "shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "descriptor_sweep.h"

namespace plat {
namespace {

// Everything the child needs, made before fork(): after it the child of a
// threaded process may only make system calls until it execs.
struct Child {
    char *argv[4];
    int out_fd = -1;  // becomes standard output, or -1
    DescriptorSweep sweep;
};

Child shell_child(const char *command) {
    static char sh[] = "sh", dash_c[] = "-c";
    return Child{{sh, dash_c, const_cast<char *>(command), nullptr}, -1, prepare_sweep()};
}

bool make_stdout(int fd) {
    if (fd == STDOUT_FILENO) return fcntl(fd, F_SETFD, 0) == 0;  // keep it across exec
    return dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
}

// A command starts as from a plain shell: every signal the agent ignores
// (SIGPIPE, SIGINT and SIGQUIT while it waits, ...) at its default again,
// none blocked. exec() itself resets the caught ones.
void default_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) continue;
        now.sa_handler = SIG_DFL;
        sigaction(sig, &now, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void exec_child(const Child &c) {
    default_signals();
    if (c.out_fd >= 0 && !make_stdout(c.out_fd)) _exit(127);
    sweep_descriptors(c.sweep);
    execve("/bin/sh", c.argv, environ);
    _exit(127);
}

// The wait status of `pid`, or -1.
int wait_for(pid_t pid) {
    int status;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    return got == pid ? status : -1;
}

// While a command runs as system() runs it, the process ignores SIGINT and
// SIGQUIT (the command takes them) and the calling thread blocks SIGCHLD.
// Commands may overlap on several threads: the first one in saves the
// dispositions, the last one out puts them back.
class SystemSignals {
  public:
    SystemSignals() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (users_++ == 0) {
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                sigemptyset(&ignore.sa_mask);
                sigaction(SIGINT, &ignore, &saved_intr_);
                sigaction(SIGQUIT, &ignore, &saved_quit_);
            }
        }
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, &mask_);
    }
    ~SystemSignals() {
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        if (--users_ == 0) {
            sigaction(SIGINT, &saved_intr_, nullptr);
            sigaction(SIGQUIT, &saved_quit_, nullptr);
        }
    }
    SystemSignals(const SystemSignals &) = delete;
    SystemSignals &operator=(const SystemSignals &) = delete;

  private:
    static std::mutex mutex_;
    static int users_;
    static struct sigaction saved_intr_, saved_quit_;
    sigset_t mask_;
};

std::mutex SystemSignals::mutex_;
int SystemSignals::users_ = 0;
struct sigaction SystemSignals::saved_intr_, SystemSignals::saved_quit_;

int real_run(const char *command) {
    Child child = shell_child(command);
    SystemSignals signals;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) exec_child(child);
    return wait_for(pid);
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void release() { fd_ = -1; }

  private:
    int fd_;
};

// All of the pipe's bytes until the writer is gone, keeping the first `limit`:
// a command must not block on a full pipe nobody reads.
std::string drain(int fd, size_t limit) {
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return out;
        size_t n = static_cast<size_t>(got);
        if (out.size() < limit) out.append(buf, std::min(n, limit - out.size()));
    }
}

std::string real_read(const char *command, size_t limit, int *status) {
    pid_t pid = 0;
    FILE *stream = shell_popen(command, &pid);
    if (!stream) {
        if (status) *status = -1;
        return std::string();
    }
    std::string out = drain(fileno(stream), limit);
    int st = shell_pclose(stream, pid);
    // -1 is kept for "could not be started": a command whose output was
    // read but whose wait failed counts as having run.
    if (status) *status = st == -1 ? 0 : st;
    return out;
}

const ShellOps real_shell = {real_run, real_read};
// Atomic: a detached thread (a station monitor) may still use it while a
// test puts the real shell back.
std::atomic<const ShellOps *> shell_ops{&real_shell};

}  // namespace

int shell_run(const char *command) {
    return shell_ops.load(std::memory_order_acquire)->run(command);
}
std::string shell_read(const char *command, size_t limit, int *status) {
    return shell_ops.load(std::memory_order_acquire)->read(command, limit, status);
}
FILE *shell_popen(const char *command, pid_t *pid) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) return nullptr;
    Fd from(ends[0]), to(ends[1]);
    Child child = shell_child(command);
    child.out_fd = to.get();
    pid_t started = fork();
    if (started < 0) return nullptr;
    if (started == 0) exec_child(child);
    to.reset();
    FILE *stream = fdopen(from.get(), "r");
    if (!stream) {
        from.reset();
        wait_for(started);
        return nullptr;
    }
    from.release();
    *pid = started;
    return stream;
}

int shell_pclose(FILE *stream, pid_t pid) {
    std::fclose(stream);
    return wait_for(pid);
}

void set_shell(const ShellOps *ops) {
    shell_ops.store(ops ? ops : &real_shell, std::memory_order_release);
}

}  // namespace plat
