// A step run as another local user of the AP: a forked child that became
// user and group nobody (65534). For tests of what such a user can plant or
// swap in a shared folder; they run as root.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace other_user {

constexpr uid_t kNobody = 65534;

// Runs `step` in a child that is nobody; true when it ran and answered true.
inline bool as_nobody(const std::function<bool()> &step) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(setgid(kNobody) == 0 && setuid(kNobody) == 0 && step() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes `bytes` as nobody into the file `name` of the folder `dir` (created
// with mode 0644 when missing), as a user of the AP would in its /tmp: the
// folder is opened first, so the folders above it need not let nobody in.
inline bool write_as_nobody(const std::string &dir, const std::string &name,
                            const std::string &bytes) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    bool ok = as_nobody([&] {
        int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        if (fd < 0) return false;
        bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        return close(fd) == 0 && written;
    });
    close(dfd);
    return ok;
}

}  // namespace other_user
