// Runs a shipped binary in an AP sandbox root (sim/aproot) and collects what
// it printed. Each Sandbox has a folder on the host whose tmp/ and var/ are
// the sandbox's /tmp and /var, and whose dev/ and proc/ entries are placed
// in the sandbox's /dev and /proc when use_dev()/use_proc() ask so.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace sandbox {

// Path of a built program (bin/ of the build tree).
std::string bin(const std::string &name);
// Path of a built shared library (lib/ of the build tree).
std::string lib(const std::string &name);

// How start() runs the program: its output goes to files of the sandbox
// folder (the same name for both: one file).
struct Start {
    std::string argv0;  // the invocation name it sees (empty: the path itself)
    std::string out = "stdout";
    std::string err = "stderr";
    int out_fd = -1;        // standard output to this descriptor instead (a pipe, say)
    bool append = false;    // appended to rather than emptied
    bool own_group = true;  // a process group of its own, killed whole by stop()
};

class Sandbox {
  public:
    // A fresh folder under the temporary folder, removed with the Sandbox.
    Sandbox();
    // `dir` (made if missing), kept when the Sandbox goes. Throws
    // std::filesystem::filesystem_error when it cannot be made.
    explicit Sandbox(const std::string &dir);
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // Host path of `rel` inside the sandbox folder, e.g. host("tmp/flag").
    std::string host(const std::string &rel) const;
    void write(const std::string &rel, const std::string &bytes) const;
    std::string read(const std::string &rel) const;
    bool exists(const std::string &rel) const;

    void use_dev();   // /dev becomes a tmpfs with dev/ bound in
    void use_proc();  // /proc becomes a tmpfs with proc/ bound in
    // Mounts host_src, read-only, over sandbox_dst, after /dev is replaced
    // (so bind("/dev/null", "/dev/mem") works with use_dev(): a device
    // stays writable).
    void bind(const std::string &host_src, const std::string &sandbox_dst);
    // A fresh tmpfs of `size` ("64k", "1m", ...) over the existing folder
    // `sandbox_dst`, after the binds: a small file system that fills up.
    // Its files are reached from the host through /proc/PID/root only.
    void tmpfs(const std::string &sandbox_dst, const std::string &size) {
        tmpfs_.push_back(sandbox_dst + ":" + size);
    }
    // `sandbox_dst` (file or folder) read-only, after the binds and tmpfs.
    void read_only(const std::string &sandbox_dst) { read_only_.push_back(sandbox_dst); }
    // Set in the program's environment only (not the launcher's).
    void env(const std::string &key, const std::string &value) { env_[key] = value; }
    // The folder (inside the sandbox) the program starts in.
    void cwd(const std::string &dir) { cwd_ = dir; }
    // The sandbox launcher (default: bin("aproot")).
    void launcher(const std::string &aproot) { aproot_ = aproot; }

    // Runs argv[0] (a host path) with the given invocation name (empty: the
    // path itself). A program still running after `timeout_s` is killed.
    Result run(const std::vector<std::string> &argv, const std::string &argv0 = "",
               int timeout_s = 30) const;

    // Starts the program in the background; its standard output and error
    // go to the files "stdout" and "stderr" of the sandbox folder. Throws
    // std::runtime_error when the launcher cannot be started.
    std::unique_ptr<Process> start(const std::vector<std::string> &argv,
                                   const std::string &argv0 = "") const;
    std::unique_ptr<Process> start(const std::vector<std::string> &argv, const Start &how) const;

  private:
    std::vector<std::string> launcher_args(const std::vector<std::string> &argv,
                                           const std::string &argv0) const;
    void make_folders() const;
    std::string dir_;
    bool own_dir_ = false;
    std::string aproot_;
    bool dev_ = false, proc_ = false;
    std::string cwd_;
    std::vector<std::string> binds_;
    std::vector<std::string> tmpfs_, read_only_;
    std::map<std::string, std::string> env_;
};

// Runs argv in `box` with its standard output on a pipe whose reader is
// gone, as `PROGRAM | true` leaves it once `true` has ended: the exit status
// (128 + signal number when a signal ended it), -1 on timeout.
int run_into_closed_pipe(const Sandbox &box, const std::vector<std::string> &argv,
                         int timeout_s = 30);

}  // namespace sandbox
