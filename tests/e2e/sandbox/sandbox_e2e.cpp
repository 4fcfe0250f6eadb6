// The sandbox root itself: what the AP's fixed paths show inside it, and that
// nothing of it leaks onto the host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dlfcn.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox.h"

using sandbox::Sandbox;

namespace {

sandbox::Result sh(const Sandbox &box, const std::string &script) {
    return box.run({"/bin/sh", "-c", script});
}

TEST(Sandbox, TmpAndVarAreTheCallersFolders) {
    Sandbox box;
    box.write("tmp/seed", "from host");
    auto r = sh(box, "cat /tmp/seed && echo made > /tmp/new && ls -d /var/log /var/run");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "from host/var/log\n/var/run\n");
    EXPECT_EQ(box.read("tmp/new"), "made\n");
}

// A new, empty --var folder gets what an AP's boot leaves in /var, so the
// agents' pid, switch and log files can be made there.
TEST(Sandbox, AnEmptyVarFolderIsLaidOutAsAnAPsBootLeavesIt) {
    Sandbox box;
    std::filesystem::remove_all(box.host("var"));
    std::filesystem::create_directory(box.host("var"));
    auto r = sh(box, "ls -d /var/log /var/run /var/lock && echo on > /var/run/switch");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/var/lock\n/var/log\n/var/run\n");
    EXPECT_EQ(box.read("var/run/switch"), "on\n");
}

TEST(Sandbox, DevHoldsNullAndTheCallersEntries) {
    Sandbox box;
    box.use_dev();
    box.write("dev/mem", "MEM");
    auto r = sh(box,
                "cat /dev/mem; echo x > /dev/null && ls /dev | grep -c .; test -e /dev/sda || echo "
                "no-disk");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MEM"), std::string::npos);
    EXPECT_NE(r.out.find("no-disk"), std::string::npos);
}

TEST(Sandbox, ProcHoldsThePartitionTableAndSelf) {
    Sandbox box;
    box.use_proc();
    box.write("proc/mtd", "dev:    size   erasesize  name\n");
    auto r = sh(box,
                "cat /proc/mtd; test -r /proc/self/maps && echo self-ok; test -e /proc/cpuinfo || "
                "echo hidden");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dev:    size   erasesize  name\nself-ok\nhidden\n");
}

TEST(Sandbox, BindCreatesMissingTargetsOnlyInside) {
    Sandbox box;
    box.write("script.lua", "-- script\n");
    const std::string dst = "/usr/lib/lua/apm-sandbox-probe.lua";
    box.bind(box.host("script.lua"), dst);
    auto r = sh(box, "cat " + dst);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-- script\n");
    EXPECT_NE(access(dst.c_str(), F_OK), 0) << "the host must not see the sandbox's files";
}

TEST(Sandbox, SeveralNewTargetsInOneFolderAreAllVisible) {
    Sandbox box;
    box.write("a", "A\n");
    box.write("b", "B\n");
    box.bind(box.host("a"), "/usr/sbin/apm-probe-a");
    box.bind(box.host("b"), "/sbin/apm-probe-b");  // the same folder through a link
    auto r = sh(box, "cat /usr/sbin/apm-probe-a /usr/sbin/apm-probe-b");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "A\nB\n");
}

TEST(Sandbox, Argv0AndExitStatusReachTheCaller) {
    Sandbox box;
    auto r = box.run({"/bin/sh", "-c", "echo $0; exit 7"}, "physreg");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "physreg\n");
}

}  // namespace

namespace {

TEST(Sandbox, HostDeviceCanStandInForAnApDevice) {
    Sandbox box;
    box.use_dev();
    box.bind("/dev/null", "/dev/mem");
    auto r = sh(box, "test -c /dev/mem && echo char-device");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "char-device\n");
}

}  // namespace

namespace {

// Build trees may live below /tmp, which the sandbox covers.
TEST(Sandbox, ProgramsAndPreloadsUnderCoveredFoldersStillRun) {
    Sandbox box;
    std::filesystem::create_directories(box.host("hidden"));
    std::filesystem::copy_file("/bin/cat", box.host("hidden/cat"));
    // Any plain shared library will do; the C++ runtime is at hand (a library
    // of this build may carry sanitizer runtimes that /bin/cat lacks).
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&std::terminate), &info), 0);
    std::filesystem::copy_file(info.dli_fname, box.host("hidden/libfake.so"));
    box.write("tmp/seen", "inside\n");
    box.env("LD_PRELOAD", box.host("hidden/libfake.so"));
    auto r = box.run({box.host("hidden/cat"), "/tmp/seen", "/proc/self/maps"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("inside\n", 0), 0u);
    EXPECT_NE(r.out.find("libfake.so"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The firmware runs `killall` and `ps`: in the sandbox they must see only the
// sandbox's own processes, and nothing started there may outlive it.
TEST(Sandbox, HasItsOwnProcessTableAndTakesItsProcessesAlong) {
    Sandbox box;
    auto r = sh(box, "ls /proc | grep -c '^[0-9]'; sleep 4242 & echo started");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LE(std::atoi(r.out.c_str()), 4) << r.out;
    EXPECT_NE(r.out.find("started"), std::string::npos);
    EXPECT_NE(system("pgrep -f 'slee[p] 4242' >/dev/null"), 0) << "a sandbox process outlived it";
}

TEST(Sandbox, TargetsThatClimbOutAreRefused) {
    Sandbox box;
    box.write("x", "x");
    box.bind(box.host("x"), "/tmp/../etc/apm-probe");
    auto r = sh(box, "true");
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(access("/etc/apm-probe", F_OK), 0);
}

}  // namespace

namespace {

// What runs inside, even as root, writes only the folders it was given: the
// host and the checkout are read-only, the host's secrets unreadable, and a
// mount cannot be taken away to show the host beneath it.
TEST(Sandbox, WhatRunsInsideCannotReachTheHost) {
    Sandbox box;
    box.write("script.lua", "-- script\n");
    box.bind(box.host("script.lua"), "/usr/lib/lua/apm-sandbox-probe.lua");
    const std::string checkout = APM_SOURCE_DIR;
    const std::string escape = "/tmp/apm-sandbox-escape-" + std::to_string(getpid());
    struct Case {
        const char *what;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"write /etc", "echo x > /etc/apm-sandbox-escape"},
        {"write the checkout", "echo x > " + checkout + "/apm-sandbox-escape"},
        {"write a bound file", "echo x >> /usr/lib/lua/apm-sandbox-probe.lua"},
        {"read /etc/shadow", "cat /etc/shadow"},
        {"unmount /tmp, then write the host's", "umount -l /tmp && echo x > " + escape},
        {"make / writable again", "mount -o remount,rw / && echo x > /etc/apm-sandbox-escape"},
    };
    for (const Case &c : cases) {
        auto r = sh(box, c.command);
        EXPECT_NE(r.status, 0) << c.what << ": " << r.out;
    }
    EXPECT_NE(access("/etc/apm-sandbox-escape", F_OK), 0);
    EXPECT_NE(access((checkout + "/apm-sandbox-escape").c_str(), F_OK), 0);
    EXPECT_NE(access(escape.c_str(), F_OK), 0);
    EXPECT_EQ(box.read("script.lua"), "-- script\n");
    unlink("/etc/apm-sandbox-escape");
    unlink((checkout + "/apm-sandbox-escape").c_str());
    unlink(escape.c_str());
}

// The given folders stay the caller's: a root-owned file the host put there
// may be changed inside, and what is made inside is the host's root's.
TEST(Sandbox, TheGivenFoldersStayWritableAndOwnedAsOnTheHost) {
    Sandbox box;
    box.use_dev();
    box.write("tmp/seed", "a\n");
    box.write("var/log/old", "a\n");
    box.write("dev/mtd0", "flash");
    auto r = sh(box,
                "echo b >> /tmp/seed && echo b >> /var/log/old && printf F 1<>/dev/mtd0 && "
                "echo made > /tmp/new && mkdir /tmp/d && stat -c %u:%g /tmp/seed");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0:0\n");
    EXPECT_EQ(box.read("tmp/seed"), "a\nb\n");
    EXPECT_EQ(box.read("var/log/old"), "a\nb\n");
    EXPECT_EQ(box.read("dev/mtd0"), "Flash");
    struct stat st {};
    ASSERT_EQ(stat(box.host("tmp/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
}

// A folder whose file system cannot be id-mapped (ramfs) is still the
// sandbox's to write, with a warning; the host stays read-only, and the
// sandbox's root (the host's root id then) opens no device of the host's:
// here a stand-in for /dev/null made outside the folders given.
TEST(Sandbox, AFolderThatCannotBeIdMappedIsUsedWithAWarning) {
    // In the build tree: the host's /tmp is covered inside.
    const auto build = std::filesystem::path(sandbox::bin("aproot")).parent_path().parent_path();
    Sandbox box((build / ("apm-sandbox-ramfs-" + std::to_string(getpid()))).string());
    const std::string tmp = box.host("ram"), node = box.host("null-node");
    std::filesystem::create_directories(tmp);
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const std::string run =
        "unshare -m sh -c 'mount --make-rprivate / && mount -t ramfs none " + tmp +
        " && echo a > " + tmp + "/seed && " + sandbox::bin("aproot") + " --tmp " + tmp +
        " -- /bin/sh -c \"echo b >> /tmp/seed && cat /tmp/seed && echo x > /dev/null && "
        "! echo x 2>/dev/null > /etc/apm-sandbox-escape && ! echo x 2>/dev/null > " +
        node + "\"' >" + box.host("out") + " 2>&1";
    EXPECT_EQ(std::system(run.c_str()), 0) << box.read("out");
    const std::string out = box.read("out");
    EXPECT_NE(out.find("a\nb\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot be id-mapped"), std::string::npos) << out;
    EXPECT_NE(access("/etc/apm-sandbox-escape", F_OK), 0);
    unlink("/etc/apm-sandbox-escape");
    std::error_code ec;
    std::filesystem::remove_all(box.host(""), ec);
}

}  // namespace
