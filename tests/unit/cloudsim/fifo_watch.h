// Whether code opened the FIFO at a path for reading: such an open waits
// for a writer for ever, so a script that does it would hang its agent. The
// watch opens the FIFO for writing whenever a reader waits, which both shows
// the open and lets the reader go, so a test of it fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace script_test {

template <class F>
bool fifo_opened_during(const std::string &fifo, F &&call) {
    std::atomic<bool> done{false}, opened{false};
    std::thread watch([&] {
        while (!done) {
            // On a FIFO, succeeds only while a reader has it open or waits
            // in open; anything else at the path does not count.
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st;
                if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) opened = true;
                close(fd);
            }
            std::this_thread::yield();
        }
    });
    call();
    done = true;
    watch.join();
    return opened;
}

}  // namespace script_test
