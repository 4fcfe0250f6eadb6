/*
 * Creates the host folder behind a sandbox and turns its settings into one launcher command line.
 * The constructors make tmp/, var/log and var/run. use_dev, use_proc, bind and the header's
 * setters only record choices. launcher_args reads those choices afresh for each run or start, so
 * a setting made after a run applies to the next one. run hands the command to run_program, start
 * hands it to spawn with output sent to files of the folder, and run_into_closed_pipe builds on
 * start.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "files.h"

namespace fs = std::filesystem;

namespace sandbox {

// The name is joined as given and nothing checks that the file exists: bin("aproot") is
// APM_BIN_DIR + "/aproot".
std::string bin(const std::string &name) {
    return std::string(APM_BIN_DIR) + "/" + name;
}
std::string lib(const std::string &name) {
    return std::string(APM_LIB_DIR) + "/" + name;
}

Sandbox::Sandbox() : aproot_(bin("aproot")) {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
    // std::string and the six X stay last.
    std::string tmpl = (fs::temp_directory_path() / "apm-root-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Only this constructor sets own_dir_, so a folder the caller passes in is never removed.
    own_dir_ = true;
    make_folders();
}

Sandbox::Sandbox(const std::string &dir) : dir_(dir), aproot_(bin("aproot")) {
    make_folders();
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind silently.
    if (own_dir_) fs::remove_all(dir_, ec);
}

void Sandbox::make_folders() const {
    // create_directories also makes var/, which launcher_args always passes as --var.
    for (const char *d : {"tmp", "var/log", "var/run"}) fs::create_directories(host(d));
    // The sandbox's /tmp must stay writable for every user, as the real one is.
    fs::permissions(host("tmp"), fs::perms::all | fs::perms::sticky_bit);
}

// `rel` is joined without normalising: host("tmp/flag") is dir_ + "/tmp/flag".
std::string Sandbox::host(const std::string &rel) const {
    return dir_ + "/" + rel;
}

void Sandbox::write(const std::string &rel, const std::string &bytes) const {
    // Parent folders are made first, so write("a/b/c", ...) works in a fresh sandbox.
    fs::create_directories(fs::path(host(rel)).parent_path());
    std::ofstream f(host(rel), std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check after the write covers a failed open too, since a stream that failed to open stays
    // failed and writes nothing.
    if (!f) throw std::runtime_error("cannot write " + host(rel));
}

std::string Sandbox::read(const std::string &rel) const {
    return slurp(host(rel));
}

bool Sandbox::exists(const std::string &rel) const {
    return fs::exists(host(rel));
}

// The folder is made now so that it exists when the launcher is given --dev; the flag is read by
// each later launcher_args.
void Sandbox::use_dev() {
    fs::create_directories(host("dev"));
    dev_ = true;
}

void Sandbox::use_proc() {
    fs::create_directories(host("proc"));
    proc_ = true;
}

void Sandbox::bind(const std::string &host_src, const std::string &sandbox_dst) {
    // Kept as "src:dst", the form --bind takes; nothing escapes a ':' inside either path.
    binds_.push_back(host_src + ":" + sandbox_dst);
}

std::vector<std::string> Sandbox::launcher_args(const std::vector<std::string> &argv,
                                                const std::string &argv0) const {
    // Options go in a fixed order, and each repeated option keeps the order of the calls that
    // recorded it; env_ is a std::map, so the --env pairs come sorted by key.
    std::vector<std::string> args = {aproot_, "--tmp", host("tmp"), "--var", host("var")};
    if (dev_) args.insert(args.end(), {"--dev", host("dev")});
    if (proc_) args.insert(args.end(), {"--proc", host("proc")});
    for (const auto &b : binds_) args.insert(args.end(), {"--bind", b});
    for (const auto &t : tmpfs_) args.insert(args.end(), {"--tmpfs", t});
    for (const auto &r : read_only_) args.insert(args.end(), {"--ro", r});
    if (!argv0.empty()) args.insert(args.end(), {"--argv0", argv0});
    if (!cwd_.empty()) args.insert(args.end(), {"--cwd", cwd_});
    for (const auto &kv : env_) args.insert(args.end(), {"--env", kv.first + "=" + kv.second});
    // "--" ends the launcher's options, so {"/bin/ls", "-l"} reaches the program as its own
    // arguments rather than the launcher's.
    args.push_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
}

std::unique_ptr<Process> Sandbox::start(const std::vector<std::string> &argv,
                                        const std::string &argv0) const {
    // Every other field keeps Start's defaults: output truncated into "stdout" and "stderr", and a
    // process group of its own.
    Start how;
    how.argv0 = argv0;
    return start(argv, how);
}

std::unique_ptr<Process> Sandbox::start(const std::vector<std::string> &argv,
                                        const Start &how) const {
    Spawn s;
    s.argv = launcher_args(argv, how.argv0);
    // Standard input comes from /dev/null, and out and err are taken relative to the sandbox
    // folder.
    s.files = {"/dev/null", host(how.out), host(how.err)};
    s.fds[1] = how.out_fd;
    s.append = how.append;
    s.own_group = how.own_group;
    return spawn(s);
}

int run_into_closed_pipe(const Sandbox &box, const std::vector<std::string> &argv,
                         int timeout_s) {
    int ends[2];
    // O_CLOEXEC keeps both ends out of programs this process runs; the read end is closed at once,
    // so the program writes into a pipe that has no reader.
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    close(ends[0]);
    Start how;
    how.out_fd = ends[1];
    std::unique_ptr<Process> p;
    try {
        p = box.start(argv, how);
    } catch (const std::runtime_error &) {
        // The parent's copy of the write end is closed on both paths.
        close(ends[1]);
        return -1;
    }
    close(ends[1]);
    // wait takes milliseconds: 30 s becomes 30000. A negative status is taken as the timeout; the
    // process is stopped and that value returned.
    int status = p->wait(timeout_s * 1000);
    if (status < 0) p->stop();
    return status;
}

Result Sandbox::run(const std::vector<std::string> &argv, const std::string &argv0,
                    int timeout_s) const {
    // Unlike start, the output is collected by run_program rather than sent to files of the
    // folder.
    return run_program(launcher_args(argv, argv0), timeout_s);
}

}  // namespace sandbox
