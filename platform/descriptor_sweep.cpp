#include "descriptor_sweep.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace plat {
namespace {

constexpr int kFirst = 3;
// A bound for the last resort when the limit is "unlimited".
constexpr int kMaxLimit = 1 << 20;

// The record getdents64() fills; d_name runs to d_reclen.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// A descriptor number as /proc/self/fd names it, or -1 ("." and "..").
int parse_fd(const char *name) {
    if (*name == '\0') return -1;
    long n = 0;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9') return -1;
        n = n * 10 + (*name - '0');
        if (n > INT_MAX) return -1;
    }
    return static_cast<int>(n);
}

// Closes the descriptors of one getdents64() batch, but not the listing's own.
void close_listed(const char *buf, long len, int dir) {
    for (long at = 0; at < len;) {
        const auto *d = reinterpret_cast<const LinuxDirent64 *>(buf + at);
        int fd = parse_fd(d->d_name);
        if (fd >= kFirst && fd != dir) close(fd);
        at += d->d_reclen;
    }
}

}  // namespace

DescriptorSweep prepare_sweep() {
    rlimit rl{};
    int limit = kMaxLimit;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < static_cast<rlim_t>(kMaxLimit))
        limit = static_cast<int>(rl.rlim_cur);
    return DescriptorSweep{limit};
}

bool sweep_by_range() {
#ifdef SYS_close_range
    return syscall(SYS_close_range, static_cast<unsigned>(kFirst), ~0U, 0U) == 0;
#else
    return false;
#endif
}

bool sweep_by_listing() {
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    // /proc lists descriptors by number, so closing the ones already read
    // does not disturb the next batch.
    alignas(LinuxDirent64) char buf[1024];
    long got;
    while ((got = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) close_listed(buf, got, dir);
    close(dir);
    return got == 0;
}

void sweep_below(int limit) {
    for (int fd = kFirst; fd < limit; ++fd) close(fd);
}

void sweep_descriptors(const DescriptorSweep &sweep) {
    if (sweep_by_range() || sweep_by_listing()) return;
    sweep_below(sweep.limit);
}

}  // namespace plat
