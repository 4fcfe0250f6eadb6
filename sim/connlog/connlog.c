/* connlog: a preload library that notes every connect() to an IPv4 address
 * in the file CONNLOG_FILE names, so that a test counts a program's connects
 * where no server sees them (refused ones, unanswered SYNs). Two lines a
 * call, each "KIND MONOTONIC_NS PORT RC ERRNO": KIND "begin" as the call
 * starts (RC and ERRNO 0), "end" as it returns. CLOCK_MONOTONIC is the
 * clock of std::chrono::steady_clock on Linux. Without CONNLOG_FILE it only
 * passes the call on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef int (*connect_fn)(int, const struct sockaddr *, socklen_t);

static void note(const char *path, const char *kind, int port, int rc, int err) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[128];
    int n = snprintf(line, sizeof line, "%s %lld %d %d %d\n", kind,
                     (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec, port, rc, err);
    int out = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) return;
    /* One write of a short line to a file opened for appending: lines of
     * several threads do not mix. */
    if (n > 0 && (size_t)n < sizeof line && write(out, line, (size_t)n) < 0) {
    }
    close(out);
}

int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    static connect_fn next;
    if (!next) next = (connect_fn)dlsym(RTLD_NEXT, "connect");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    const char *path = getenv("CONNLOG_FILE");
    int port = -1;
    if (path && addr && addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in))
        port = ntohs(((const struct sockaddr_in *)addr)->sin_port);
    if (port >= 0) note(path, "begin", port, 0, 0);
    int rc = next(fd, addr, len);
    int err = errno;
    if (port >= 0) note(path, "end", port, rc, rc == 0 ? 0 : err);
    errno = err;
    return rc;
}
