// aproot: start one program in a private mount namespace that looks like the
// AP's root, so a binary built for fixed paths (/tmp, /var/log, /dev/mem,
// /proc/mtd, /usr/lib/lua/...) runs unchanged on a PC.
//
//   aproot [options] -- program [args...]
//
//   --tmp DIR        /tmp is DIR (default: a fresh tmpfs)
//   --var DIR        /var is DIR (default: a fresh tmpfs); either way /var holds
//                    log/, run/ and lock/, made where missing
//   --dev DIR        /dev is a fresh tmpfs holding null, zero, full, random,
//                    urandom and the standard fd links, plus every entry of DIR
//   --proc DIR       /proc is a fresh tmpfs holding the program's own /proc/self,
//                    plus every entry of DIR (e.g. a partition table "mtd")
//   --bind SRC:DST   SRC (file or folder) is mounted read-only over DST (after
//                    /dev is replaced, so a host device can stand in); a DST
//                    that does not exist is made inside the namespace only,
//                    through a read-only overlay on its nearest existing
//                    parent folder
//   --tmpfs DST:SIZE a fresh tmpfs of SIZE (in the mount option's form: 64k,
//                    1m, ...) is mounted over DST, an existing folder, after
//                    the binds (e.g. a small /var/log that fills up); mode 1777
//   --ro DST         DST (file or folder, after the binds and tmpfs mounts) is
//                    made read-only through a read-only bind onto itself
//   --argv0 NAME     the program sees NAME as its invocation name
//   --cwd DIR        the program starts in DIR (a path inside the sandbox)
//   --env KEY=VALUE  set in the program's environment only (so LD_PRELOAD or
//                    ASAN_OPTIONS given this way do not touch the launcher)
//
// The program and the libraries named in LD_PRELOAD are opened before
// anything is mounted, so they run even when they live under a folder the
// sandbox covers (a build tree below /tmp, say).
//
// What runs inside may write only what it was given: /tmp, /var, the
// entries of --dev and --proc and the --tmpfs mounts. Everything else of the
// host, the --bind sources included, is read-only, and the program runs in a
// user namespace of its own whose mounts are locked (a mount cannot be
// removed to show what it covers, nor made writable again), with
// no_new_privs. Run as root, the sandbox's root is not the host's: its ids
// 0-65535 are kIdBase.. on the host, so the host's root-owned files (outside
// the folders given) are no one's it knows, and /etc/shadow cannot be read;
// the given folders are id-mapped, so that their root-owned files are the
// sandbox root's and what it makes there is root's on the host (a folder
// that cannot be id-mapped leaves the sandbox's root the host's root id,
// with a warning, and then a /dev of its own and no host device). Run by
// another user, the sandbox's root is that user. The network, the clock and
// the kernel are the host's.
//
// The launcher waits for the sandbox's init (PID 1 inside), which runs the
// program, passes signals on and ends with the program's exit status; every
// process left in the sandbox ends with it. A launcher that is killed takes
// the sandbox with it.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The host ids of the sandbox's ids 0-65535 when the caller is root: far
// from any account's.
constexpr unsigned long kIdBase = 0x6a000000UL;
constexpr unsigned long kIdCount = 65536;

struct Bind {
    std::string src;
    std::string dst;
    int fd = -1;    // O_PATH descriptor of src, opened before anything is covered
    int tree = -1;  // a read-only copy of src's mount, detached until it is placed
};

// The sandbox's user namespace (a root caller's), or -1: other users' sandboxes
// are in a user namespace already.
int sandbox_userns = -1;

struct Options {
    std::string tmp, var, dev, proc, argv0, cwd;
    std::vector<Bind> binds;
    std::vector<std::pair<std::string, std::string>> tmpfs;  // folder, size
    std::vector<std::string> read_only;
    std::vector<std::string> envs;
    int prog = -1;  // index of the program in argv
};

[[noreturn]] void die(const char *what, const std::string &arg) {
    std::fprintf(stderr, "aproot: %s %s: %s\n", what, arg.c_str(), std::strerror(errno));
    std::fflush(nullptr);
    _exit(127);  // see the end of main for why not exit()
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: aproot [--tmp DIR] [--var DIR] [--dev DIR] [--proc DIR]\n"
                 "              [--bind SRC:DST]... [--tmpfs DST:SIZE]... [--ro DST]...\n"
                 "              [--argv0 NAME] [--cwd DIR] [--env K=V]...\n"
                 "              -- program [args...]\n");
    std::fflush(nullptr);
    _exit(127);  // see the end of main for why not exit()
}

Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            o.prog = i + 1;
            break;
        }
        if (i + 1 >= argc) usage();
        std::string v = argv[++i];
        if (a == "--tmp")
            o.tmp = v;
        else if (a == "--var")
            o.var = v;
        else if (a == "--dev")
            o.dev = v;
        else if (a == "--proc")
            o.proc = v;
        else if (a == "--argv0")
            o.argv0 = v;
        else if (a == "--cwd")
            o.cwd = v;
        else if (a == "--env" && v.find('=') != std::string::npos && v[0] != '=')
            o.envs.push_back(v);
        else if (a == "--bind") {
            auto colon = v.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) usage();
            o.binds.push_back({v.substr(0, colon), v.substr(colon + 1)});
        } else if (a == "--tmpfs") {
            auto colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == v.size() || v[0] != '/')
                usage();
            o.tmpfs.emplace_back(v.substr(0, colon), v.substr(colon + 1));
        } else if (a == "--ro" && !v.empty() && v[0] == '/') {
            o.read_only.push_back(v);
        } else {
            usage();
        }
    }
    if (o.prog < 0 || o.prog >= argc) usage();
    return o;
}

void write_file(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) die("open", path);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        die("write", path);
    close(fd);
}

// Mount and PID namespaces (and a user namespace when not root): the next
// child is PID 1 of a process table of its own, so `ps` and `killall` in the
// sandbox see and touch only the sandbox's processes.
void enter_namespace() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) die("unshare", "mount+pid namespace");
    } else {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0)
            die("unshare", "user+mount+pid namespace");
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount", "/ private");
}

std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// A fresh tmpfs's options: owned by the sandbox's root.
std::string tmpfs_options(const std::string &mode, const std::string &size) {
    std::string o = "mode=" + mode + ",size=" + size;
    if (sandbox_userns >= 0)
        o += ",uid=" + std::to_string(kIdBase) + ",gid=" + std::to_string(kIdBase);
    return o;
}

void mount_tmpfs(const std::string &at) {
    if (mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID, tmpfs_options("0755", "64m").c_str()) != 0)
        die("mount tmpfs on", at);
}

void bind_mount(const std::string &src, const std::string &dst) {
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        die("bind mount onto", dst);
}

// Creates an empty file or folder at `path` to mount something of `like` over.
void make_mount_point(const std::string &path, bool dir) {
    if (dir) {
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir", path);
    } else {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) die("create", path);
        close(fd);
    }
}

bool is_dir_fd(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

void mkdirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir", part);
        }
    }
}

// A private scratch folder on the namespace's /tmp, for mounts that are put
// together before they are moved into place.
std::string make_stage(const char *name) {
    std::string s = std::string("/tmp/.aproot-") + name + "-" + std::to_string(getpid());
    make_mount_point(s, true);
    mount_tmpfs(s);
    return s;
}

void move_stage(const std::string &stage, const std::string &to) {
    if (mount(stage.c_str(), to.c_str(), nullptr, MS_MOVE, nullptr) != 0) die("move mount to", to);
    rmdir(stage.c_str());
}

// Binds every entry of the folder open at `dirfd` into `into`.
void bind_entries(int dirfd, const std::string &into) {
    int copy = dup(dirfd);
    DIR *d = fdopendir(copy);
    if (!d) die("opendir", into);
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string src = fd_path(dirfd) + "/" + name;
        struct stat st {};
        if (stat(src.c_str(), &st) != 0) die("stat", src);
        make_mount_point(into + "/" + name, S_ISDIR(st.st_mode));
        bind_mount(src, into + "/" + name);
    }
    closedir(d);
}

int open_dir(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("open", path);
    return fd;
}

// What an AP's boot leaves in /var: the folders its programs write into
// without making them first (the agents' logs, their pid and switch files).
// Made in a --var folder too where they are missing, so a new empty folder
// serves.
void lay_out_var() {
    mkdirs("/var/log");
    mkdirs("/var/run");
    mkdirs("/var/lock");
}

// The host's devices a sandbox's own /dev holds.
const char *const kKeptDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};
constexpr int kKeptCount = sizeof kKeptDevices / sizeof kKeptDevices[0];

// `devices`: copies of the kept devices' mounts (-1 for one the host lacks),
// taken before the host's mounts lost their devices; `user_dirfd` the
// caller's --dev folder, or -1.
void setup_dev(const int (&devices)[kKeptCount], int user_dirfd) {
    std::string stage = make_stage("dev");
    for (int i = 0; i < kKeptCount; ++i) {
        if (devices[i] < 0) continue;
        make_mount_point(stage + "/" + kKeptDevices[i], false);
        if (move_mount(devices[i], "", AT_FDCWD, (stage + "/" + kKeptDevices[i]).c_str(),
                       MOVE_MOUNT_F_EMPTY_PATH) != 0)
            die("bind mount onto", stage + "/" + kKeptDevices[i]);
        close(devices[i]);
    }
    const char *links[][2] = {{"fd", "/proc/self/fd"},
                              {"stdin", "/proc/self/fd/0"},
                              {"stdout", "/proc/self/fd/1"},
                              {"stderr", "/proc/self/fd/2"}};
    for (auto &l : links) symlink(l[1], (stage + "/" + l[0]).c_str());
    make_mount_point(stage + "/shm", true);
    make_mount_point(stage + "/pts", true);
    if (user_dirfd >= 0) bind_entries(user_dirfd, stage);
    move_stage(stage, "/dev");
}

void setup_proc(int user_dirfd) {
    std::string self = "/proc/" + std::to_string(getpid());
    std::string stage = make_stage("proc");
    make_mount_point(stage + "/self", true);
    bind_mount(self, stage + "/self");
    // Keep the numbered entry too: /proc/self resolves through it.
    make_mount_point(stage + "/" + std::to_string(getpid()), true);
    bind_mount(self, stage + "/" + std::to_string(getpid()));
    bind_entries(user_dirfd, stage);
    move_stage(stage, "/proc");
}

// Folders given an overlay (create_inside_namespace): read-only once the
// binds are placed.
std::vector<std::string> overlays;

// Makes `dst` exist, inside this namespace only. Its nearest existing parent
// folder gets an overlay whose upper layer lives on a tmpfs.
void create_inside_namespace(const std::string &dst, bool dir) {
    std::string parent = dst.substr(0, dst.rfind('/'));
    if (parent.empty()) parent = "/";
    std::string existing = parent;
    while (!existing.empty() && access(existing.c_str(), F_OK) != 0)
        existing = existing.substr(0, existing.rfind('/'));
    if (existing.empty() || existing == "/") {
        errno = EINVAL;  // an overlay over / itself would cover everything
        die("no folder to create", dst);
    }
    char real[PATH_MAX];
    if (!realpath(existing.c_str(), real)) die("realpath", existing);
    std::string real_parent = std::string(real) + parent.substr(existing.size());
    bool have = false;
    for (const auto &o : overlays) have = have || o == real;
    if (have) {
        mkdirs(real_parent);
        make_mount_point(real_parent + dst.substr(parent.size()), dir);
        return;
    }
    overlays.push_back(real);
    std::string stage = make_stage("ovl");
    mkdirs(stage + "/upper");
    mkdirs(stage + "/work");
    std::string opts = std::string("lowerdir=") + real + ",upperdir=" + stage +
                       "/upper,workdir=" + stage + "/work";
    if (mount("overlay", real, "overlay", 0, opts.c_str()) != 0) die("mount overlay on", real);
    // The overlay keeps its own reference to the upper layer.
    umount2(stage.c_str(), MNT_DETACH);
    rmdir(stage.c_str());
    mkdirs(real_parent);
    make_mount_point(real_parent + dst.substr(parent.size()), dir);
}

// Binds come after /dev is replaced, so a device of the host (e.g. /dev/null)
// can stand in for one of the AP's.
void setup_binds(std::vector<Bind> &binds, bool own_dev) {
    // Every mount point first: an overlay made for one would hide a bind
    // already made below it for another.
    for (auto &b : binds) {
        bool dir = is_dir_fd(b.fd);
        bool ours = b.dst.rfind("/tmp/", 0) == 0 || b.dst.rfind("/var/", 0) == 0 ||
                    (own_dev && b.dst.rfind("/dev/", 0) == 0);
        if (access(b.dst.c_str(), F_OK) == 0) continue;  // mounted over as it is
        if (ours) {
            // these folders already belong to this namespace (or to the caller)
            mkdirs(b.dst.substr(0, b.dst.rfind('/')));
            make_mount_point(b.dst, dir);
        } else {
            create_inside_namespace(b.dst, dir);
        }
    }
    for (auto &b : binds) {
        if (move_mount(b.tree, "", AT_FDCWD, b.dst.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
            die("bind mount onto", b.dst);
        close(b.tree);
    }
}

void set_attr(int dfd, const char *path, unsigned flags, const mount_attr &attr,
              const std::string &what) {
    mount_attr a = attr;
    if (mount_setattr(dfd, path, flags, &a, sizeof a) != 0) die("mount_setattr", what);
}

void read_only(const std::string &path) {
    mount_attr a{};
    a.attr_set = MOUNT_ATTR_RDONLY;
    set_attr(AT_FDCWD, path.c_str(), 0, a, path);
}

// A detached copy of the mount tree at `fd` (made before the host is
// read-only, so it keeps its own flags). In a root caller's sandbox it is
// id-mapped: its root-owned files are the sandbox root's. A file system that
// cannot be (a device's) stays as it is; for a writable folder `unmapped`
// is set, and the sandbox must do without ids of its own.
int copy_tree(int fd, bool writable, const std::string &what, bool *unmapped) {
    int tree =
        open_tree(fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE);
    if (tree < 0) die("open_tree", what);
    mount_attr a{};
    if (!writable) a.attr_set = MOUNT_ATTR_RDONLY;
    if (sandbox_userns >= 0) {
        mount_attr mapped = a;
        mapped.attr_set |= MOUNT_ATTR_IDMAP;
        mapped.userns_fd = static_cast<unsigned long long>(sandbox_userns);
        if (mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &mapped, sizeof mapped) == 0)
            return tree;
        if (writable && is_dir_fd(fd) && !*unmapped) {
            std::fprintf(stderr,
                         "aproot: %s cannot be id-mapped (%s): the sandbox's root is the host's "
                         "root, held in by read-only, locked mounts only\n",
                         what.c_str(), std::strerror(errno));
            *unmapped = true;
        }
    }
    if (a.attr_set) set_attr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, a, what);
    return tree;
}

struct Sources {
    int tmp = -1, var = -1, dev = -1, proc = -1, prog = -1;
};

// The copies of what the sandbox is given.
struct Trees {
    int tmp = -1, var = -1, dev = -1, proc = -1;
    int devices[kKeptCount] = {-1, -1, -1, -1, -1, -1};  // see setup_dev
};

// Copies of everything the sandbox is given, taken before the host goes
// read-only: the caller's folders writable, the binds' sources not. False
// when a writable folder could not be id-mapped.
bool copy_trees(Options &o, const Sources &src, Trees *t) {
    bool unmapped = false;
    auto copy = [&](int fd, const std::string &what) {
        return fd >= 0 ? copy_tree(fd, true, what, &unmapped) : -1;
    };
    t->tmp = copy(src.tmp, o.tmp);
    t->var = copy(src.var, o.var);
    t->dev = copy(src.dev, o.dev);
    t->proc = copy(src.proc, o.proc);
    for (auto &b : o.binds) b.tree = copy_tree(b.fd, false, b.src, &unmapped);
    for (int i = 0; i < kKeptCount; ++i)
        t->devices[i] = open_tree(AT_FDCWD, (std::string("/dev/") + kKeptDevices[i]).c_str(),
                                  OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    return !unmapped;
}

void close_trees(Options &o, Trees *t) {
    for (int fd : {t->tmp, t->var, t->dev, t->proc})
        if (fd >= 0) close(fd);
    for (int fd : t->devices)
        if (fd >= 0) close(fd);
    for (auto &b : o.binds) close(b.tree);
    *t = Trees{};
}

void place_tree(int tree, const std::string &at) {
    if (move_mount(tree, "", AT_FDCWD, at.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        die("move mount to", at);
    close(tree);
}

// A folder of the caller's (--dev, --proc) placed on a private stage, whose
// entries are then bound one by one; returns its descriptor.
int stage_tree(int tree, const char *name, std::string *stage) {
    *stage = std::string("/tmp/.aproot-") + name + "-src-" + std::to_string(getpid());
    make_mount_point(*stage, true);
    place_tree(tree, *stage);
    return open_dir(*stage);
}

void drop_stage(const std::string &stage) {
    umount2(stage.c_str(), MNT_DETACH);
    rmdir(stage.c_str());
}

void write_id_map(pid_t pid, const char *which) {
    write_file(("/proc/" + std::to_string(pid) + "/" + which).c_str(),
               "0 " + std::to_string(kIdBase) + " " + std::to_string(kIdCount));
}

// Whether this is the host's root (rather than a user namespace's, as for
// any other caller): only it can give the sandbox ids of its own.
bool in_host_root() {
    if (geteuid() != 0) return false;
    std::FILE *f = std::fopen("/proc/self/uid_map", "r");
    unsigned long inside = 1, outside = 1, count = 0;
    const bool initial = f && std::fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3 &&
                         inside == 0 && outside == 0 && count == 4294967295UL;
    if (f) std::fclose(f);
    return initial;
}

bool without_userns = false;  // the host allows the sandbox no user namespace

// A root caller's: a user namespace whose ids 0-65535 are kIdBase.. on the
// host, made by a helper child that only holds it until it is mapped.
int make_sandbox_userns() {
    int made[2], done[2];
    if (pipe2(made, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) die("pipe", "user namespace");
    pid_t helper = fork();
    if (helper < 0) die("fork", "user namespace");
    if (helper == 0) {
        close(made[0]);
        close(done[1]);
        char c = unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
        if (write(made[1], &c, 1) != 1 || c == 0) _exit(1);
        ssize_t n = read(done[0], &c, 1);  // until the namespace is held elsewhere
        _exit(n < 0 ? 1 : 0);
    }
    close(made[1]);
    close(done[0]);
    char c = 0;
    if (read(made[0], &c, 1) != 1 || c != 1) {
        // A host that allows no user namespace (a container's policy, an old
        // kernel): the sandbox runs with the host's root id, held in by the
        // read-only mounts alone.
        std::fprintf(stderr,
                     "aproot: no user namespace for the sandbox: its root is the host's root, "
                     "held in by read-only mounts only\n");
        close(done[1]);
        close(made[0]);
        waitpid(helper, nullptr, 0);
        without_userns = true;
        return -1;
    }
    write_id_map(helper, "uid_map");
    write_id_map(helper, "gid_map");
    int fd = open(("/proc/" + std::to_string(helper) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open", "user namespace");
    close(done[1]);
    close(made[0]);
    waitpid(helper, nullptr, 0);
    return fd;
}

// The file system's user and group ids (setfsuid tells no failure but by
// the id it keeps).
bool set_fs_ids(uid_t id) {
    setfsuid(id);
    setfsgid(static_cast<gid_t>(id));
    return setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(id) &&
           setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(id);
}

// A root caller's set-up makes its folders and files as the sandbox's root
// would (what it makes in an id-mapped folder is then root's on the host,
// and a host id the mapping lacks could make nothing there), keeping its
// capabilities (a change of the file system's id drops some).
void make_files_as_sandbox_root() {
    if (!set_fs_ids(static_cast<uid_t>(kIdBase))) die("setfsuid", "sandbox root");
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &head, caps) != 0) die("capget", "set-up");
    for (auto &c : caps) c.effective = c.permitted;
    if (syscall(SYS_capset, &head, caps) != 0) die("capset", "set-up");
}

// Back to the host's ids, for a sandbox whose folders cannot be id-mapped.
void drop_sandbox_ids() {
    close(sandbox_userns);
    sandbox_userns = -1;
    if (!set_fs_ids(0)) die("setfsuid", "root");
}

// Last before the program: a user and mount namespace of its own, in which
// every mount is locked (it cannot be removed, nor made writable again).
void lock_in() {
    if (sandbox_userns >= 0) {
        if (setns(sandbox_userns, CLONE_NEWUSER) != 0) die("setns", "sandbox user namespace");
        close(sandbox_userns);
        if (unshare(CLONE_NEWNS) != 0) die("unshare", "locked mount namespace");
        if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0)
            die("become", "the sandbox's root");
    } else {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            write_file("/proc/self/setgroups", "deny");
            write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
            write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
        } else if (!without_userns) {
            die("unshare", "locked mount namespace");
        }  // told at make_sandbox_userns
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die("prctl", "no_new_privs");
}

// Opens every absolute path of LD_PRELOAD and names it by its descriptor
// instead (the descriptors stay open across exec for the loader).
void pin_preload_libraries() {
    const char *preload = getenv("LD_PRELOAD");
    if (!preload) return;
    std::string out, list = preload;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of(": ", start);
        if (end == std::string::npos) end = list.size();
        std::string lib = list.substr(start, end - start);
        if (!lib.empty()) {
            int fd = lib[0] == '/' ? open(lib.c_str(), O_RDONLY) : -1;
            if (!out.empty()) out += ':';
            out += fd >= 0 ? fd_path(fd) : lib;
        }
        start = end + 1;
    }
    setenv("LD_PRELOAD", out.c_str(), 1);
}

// In the program's process, just before its exec: the pinned libraries by
// this process's own number, so that the commands it starts (which keep only
// descriptors 0-2) still find them through its descriptors.
void preload_by_pid() {
    const char *preload = getenv("LD_PRELOAD");
    if (!preload) return;
    const std::string self = "/proc/self/fd/";
    const std::string mine = "/proc/" + std::to_string(getpid()) + "/fd/";
    std::string list = preload;
    for (size_t at = list.find(self); at != std::string::npos; at = list.find(self, at)) {
        list.replace(at, self.size(), mine);
        at += mine.size();
    }
    setenv("LD_PRELOAD", list.c_str(), 1);
}

[[noreturn]] void exec_program(int prog_fd, const std::string &prog, std::vector<char *> &args) {
    execv(prog.c_str(), args.data());
    // Hidden by a mount, or behind a folder the sandbox's root may not
    // search: run it by descriptor.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES)
        syscall(SYS_execveat, prog_fd, "", args.data(), environ, AT_EMPTY_PATH);
    die("exec", prog);
}

}  // namespace

namespace {

volatile sig_atomic_t forward_to = 0;  // the process signals are passed on to
void forward_signal(int sig) {
    if (forward_to > 0) kill(forward_to, sig);
}
void forward_signals_to(pid_t pid) {
    forward_to = pid;
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

// Waits for `pid` (reaping every other child meanwhile, as an init must) and
// returns its exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid) {
    for (;;) {
        int st = 0;
        pid_t got = waitpid(-1, &st, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return 127;
        if (got == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
}

// In the program's own process: the sandbox's mounts, the host read-only
// beneath them, the locked namespace, then the program.
[[noreturn]] void start_program(Options &o, const Sources &src, int argc, char **argv) {
    // The sandbox's own process table (the steps below read /proc/self/fd).
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        die("mount proc on", "/proc");
    const bool host_root = in_host_root();
    if (host_root) {
        sandbox_userns = make_sandbox_userns();
        if (sandbox_userns >= 0) make_files_as_sandbox_root();
    }
    Trees trees;
    if (!copy_trees(o, src, &trees)) {
        close_trees(o, &trees);
        drop_sandbox_ids();
        copy_trees(o, src, &trees);
    }
    const int tmp = trees.tmp, var = trees.var, dev = trees.dev, proc = trees.proc;
    // A sandbox whose root is the host's root id would own the host's
    // devices: it gets none but its own /dev's.
    const bool hosts_root_inside = host_root && sandbox_userns < 0;
    mount_attr ro{};
    ro.attr_set = MOUNT_ATTR_RDONLY | (hosts_root_inside ? MOUNT_ATTR_NODEV : 0);
    set_attr(AT_FDCWD, "/", AT_RECURSIVE, ro, "/ read-only");
    mount_attr rw{};
    rw.attr_clr = MOUNT_ATTR_RDONLY;
    set_attr(AT_FDCWD, "/proc", 0, rw, "/proc");  // the sandbox's own
    if (tmp >= 0)
        place_tree(tmp, "/tmp");
    else
        mount_tmpfs("/tmp");
    if (var >= 0)
        place_tree(var, "/var");
    else
        mount_tmpfs("/var");
    lay_out_var();
    const bool own_dev = dev >= 0 || hosts_root_inside;
    if (own_dev) {
        std::string stage;
        int dirfd = dev >= 0 ? stage_tree(dev, "dev", &stage) : -1;
        setup_dev(trees.devices, dirfd);
        if (dirfd >= 0) {
            close(dirfd);
            drop_stage(stage);
        }
    } else {
        for (int fd : trees.devices)
            if (fd >= 0) close(fd);
    }
    setup_binds(o.binds, own_dev);
    for (const auto &t : o.tmpfs) {
        if (mount("tmpfs", t.first.c_str(), "tmpfs", MS_NOSUID,
                  tmpfs_options("1777", t.second).c_str()) != 0)
            die("mount tmpfs on", t.first);
    }
    for (const auto &r : o.read_only) {
        bind_mount(r, r);
        read_only(r);
    }
    for (const auto &d : overlays) read_only(d);
    if (proc >= 0) {  // last: the steps above read /proc/self/fd
        std::string stage;
        int dirfd = stage_tree(proc, "proc", &stage);
        setup_proc(dirfd);
        close(dirfd);
        drop_stage(stage);
    }
    for (int fd : {src.tmp, src.var, src.dev, src.proc})
        if (fd >= 0) close(fd);
    for (auto &b : o.binds) close(b.fd);
    lock_in();
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) die("chdir", o.cwd);

    std::vector<char *> args(argv + o.prog, argv + argc);
    args.push_back(nullptr);
    if (!o.argv0.empty()) args[0] = const_cast<char *>(o.argv0.c_str());
    preload_by_pid();
    exec_program(src.prog, argv[o.prog], args);
}

// PID 1 of the sandbox: starts the program, passes signals on, reaps
// orphans, and ends (taking every process of the sandbox with it) when the
// program ends.
// `alive` is the read end of a pipe whose write end only the launcher holds.
[[noreturn]] void run_init(Options &o, const Sources &src, int argc, char **argv, int alive) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a launcher killed takes the sandbox down
    // The launcher lies outside this PID namespace (getppid() is 0 here):
    // whether it died before the line above shows as the pipe's closed end.
    struct pollfd p = {alive, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) _exit(127);
    close(alive);
    pid_t program = fork();
    if (program < 0) die("fork", "program");
    if (program == 0) start_program(o, src, argc, argv);
    forward_signals_to(program);
    _exit(wait_for(program));
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse_options(argc, argv);
    // Sources are opened inside the new namespace (a bind needs a source mount
    // of the caller's own namespace) but before anything covers them.
    enter_namespace();
    for (auto &b : o.binds) {
        b.fd = open(b.src.c_str(), O_PATH | O_CLOEXEC);
        if (b.fd < 0) die("open", b.src);
        // An absolute path without "..": a target cannot reach out of the
        // folders it names (e.g. /tmp/../etc on the host).
        if (b.dst.empty() || b.dst[0] != '/' || b.dst.find("/..") != std::string::npos) usage();
    }
    Sources src;
    src.prog = open(argv[o.prog], O_RDONLY | O_CLOEXEC);
    if (src.prog < 0) die("open", argv[o.prog]);
    for (const auto &kv : o.envs) {
        size_t eq = kv.find('=');
        setenv(kv.substr(0, eq).c_str(), kv.c_str() + eq + 1, 1);
    }
    pin_preload_libraries();
    src.tmp = o.tmp.empty() ? -1 : open_dir(o.tmp);
    src.var = o.var.empty() ? -1 : open_dir(o.var);
    src.dev = o.dev.empty() ? -1 : open_dir(o.dev);
    src.proc = o.proc.empty() ? -1 : open_dir(o.proc);

    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0) die("pipe", "init");
    pid_t init = fork();
    if (init < 0) die("fork", "init");
    if (init == 0) {
        close(alive[1]);
        run_init(o, src, argc, argv, alive[0]);
    }
    close(alive[0]);
    forward_signals_to(init);
    int status = wait_for(init);
    // _exit: once the sandbox's init has ended, this process can start no
    // more children there (exit-time work of sanitizer runtimes would try).
    std::fflush(nullptr);
    _exit(status);
}
