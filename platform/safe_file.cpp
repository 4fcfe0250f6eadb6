/*
 * Checks a file before the programs write it. The open functions use O_NOFOLLOW and O_NONBLOCK,
 * then check the open descriptor with fstat, so the file checked is the file written. replace_file
 * checks the path with lstat, writes a mkostemp sibling and renames it over the path. The helpers
 * put the reason in *refused when that pointer is not null; the open functions also set errno.
 */
#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

std::string errno_text(int err) {
    // O_NOFOLLOW answers a link at the path with ELOOP.
    if (err == ELOOP) return "a symbolic link";
    if (err == EISDIR) return "a directory";
    // A FIFO without a reader, opened for writing without waiting.
    if (err == ENXIO) return "a FIFO";
    return std::strerror(err);
}

const char *kind_of(mode_t mode) {
    // lstat can report a link here; after an O_NOFOLLOW open, fstat never sees one.
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;
}

// Why `st` is not a file the process may treat as its own, or empty.
std::string refusal_of(const struct stat &st) {
    if (const char *kind = kind_of(st.st_mode)) return kind;
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    // The effective uid is compared, so a program that changed its effective user is judged as
    // that user.
    if (st.st_uid != geteuid()) return "owned by uid " + std::to_string(st.st_uid);
    // A hard link elsewhere shares the inode: a count of 2 gives "2 links".
    if (st.st_nlink != 1) return std::to_string(st.st_nlink) + " links";
    return std::string();
}

// kTruncate opens like kUpdate; the file is emptied only after the checks pass, so a refused file
// is never truncated.
int flags_of(WriteHow how) {
    switch (how) {
        case WriteHow::kAppend:
            return O_WRONLY | O_APPEND;
        case WriteHow::kUpdate:
            return O_RDWR;
        case WriteHow::kTruncate:
            return O_RDWR;
    }
    return O_RDWR;
}

// Closes `fd` and answers -1 with errno EPERM: something is at the path
// that the checks refuse.
int refuse(int fd, std::string *refused, std::string why) {
    if (fd >= 0) close(fd);
    if (refused) *refused = std::move(why);
    errno = EPERM;
    return -1;
}

// Answers -1 for an open that failed with `err`, errno kept.
int failed_open(int err, std::string *refused) {
    if (refused) *refused = errno_text(err);
    errno = err;
    return -1;
}

bool fail(std::string *refused, std::string why) {
    if (refused) *refused = std::move(why);
    return false;
}

// Clears O_NONBLOCK, kept only to open without waiting on a FIFO.
void make_blocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

std::string folder_of(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    // "a" gives ".", "/a" gives "/", and "/tmp/a" gives "/tmp".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const std::string &content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        // An interrupted write is retried; a write of zero bytes counts as failure, so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool is_own_plain_file(int fd, std::string *refused) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        if (refused) *refused = std::strerror(errno);
        return false;
    }
    std::string why = refusal_of(st);
    if (why.empty()) return true;
    if (refused) *refused = why;
    return false;
}

int open_for_write(const std::string &path, WriteHow how, mode_t mode, std::string *refused) {
    // O_NONBLOCK makes a FIFO without a reader fail with ENXIO instead of waiting; O_NOCTTY stops
    // a terminal from becoming the controlling one.
    int fd = open(path.c_str(),
                  flags_of(how) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return failed_open(errno, refused);
    std::string why;
    if (!is_own_plain_file(fd, &why)) return refuse(fd, refused, why);
    struct stat st;
    // Compared over all 12 mode bits, so an existing 0666 file, or a new one that the umask
    // narrowed, is set to mode. A failed fstat skips this step.
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode && fchmod(fd, mode) != 0)
        return refuse(fd, refused, std::strerror(errno));
    if (how == WriteHow::kTruncate && ftruncate(fd, 0) != 0)
        return refuse(fd, refused, std::strerror(errno));
    // Blocking is restored only once every check has passed.
    make_blocking(fd);
    return fd;
}

int open_for_read(const std::string &path, std::string *refused) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failed_open(errno, refused);
    struct stat st;
    if (fstat(fd, &st) != 0) return refuse(fd, refused, std::strerror(errno));
    // Reading does not check the owner or the link count.
    if (!S_ISREG(st.st_mode)) {
        const char *kind = kind_of(st.st_mode);
        return refuse(fd, refused, kind ? kind : "not a regular file");
    }
    make_blocking(fd);
    return fd;
}

bool replace_file(const std::string &path, const std::string &content, mode_t mode,
                  std::string *refused) {
    struct stat st;
    // lstat examines the path itself; a missing path is accepted, and the rename creates it.
    if (lstat(path.c_str(), &st) == 0) {
        std::string why = refusal_of(st);
        if (!why.empty()) return fail(refused, why);
    } else if (errno != ENOENT) {
        return fail(refused, std::strerror(errno));
    }
    // "/tmp/sta_mac_ip" gives "/tmp/.sta_mac_ip.XXXXXX". Without a slash, rfind's npos + 1 wraps
    // to 0, so "a" gives "./.a.XXXXXX".
    std::string temp = folder_of(path) + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
    // The file is created exclusively with mode 0600, which the fchmod below replaces.
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return fail(refused, std::strerror(errno));
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, content);
    // Saved before close can overwrite errno.
    int err = errno;
    // A close error counts only when all before it succeeded, so the first error is the one
    // reported.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // The rename within one folder replaces the old file in a single step.
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
    if (ok) err = errno;
    // The temporary file is removed on every failure after it was created.
    unlink(temp.c_str());
    return fail(refused, std::strerror(err));
}

}  // namespace plat
