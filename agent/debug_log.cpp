#include "debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "clock.h"
#include "drop_queue.h"
#include "safe_file.h"
#include "shell.h"

std::atomic<int> debug_switch{0};
std::atomic<int> debug_com_en{0};

namespace {

constexpr long kRotateSize = 0x80000;  // 512 KiB
constexpr size_t kStampLen = 16;       // "<MM-DD hh:mm:ss>"

// One lock for the paths and every touch of the log: a fold is a
// read-modify-write of the last line and must not race an append.
std::mutex log_mutex;
// Never destroyed: the MQTT and station threads may still log while the
// process exits.
DebugLogPaths &log_paths = *new DebugLogPaths;

struct FileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Mode of the files the log creates.
constexpr mode_t kLogFileMode = plat::kSharedFileMode;

// The folders of the log are shared: a path that holds a link, a FIFO, a
// directory or a file of another user is refused. The log cannot carry the
// refusal of its own file, so that one goes to standard output, once per
// reason in a row. The caller holds log_mutex.
void tell_log_refused(const std::string &path, const std::string &why) {
    static std::string &last = *new std::string;
    if (why == last) return;
    last = why;
    if (!why.empty()) std::printf("log file %s refused: %s\n", path.c_str(), why.c_str());
}

// The descriptor as a stream; descriptors are close-on-exec, so a command
// started meanwhile does not hold the log.
File stream_of(int fd, const char *mode) {
    if (fd < 0) return File();
    FILE *fp = fdopen(fd, mode);
    if (!fp) close(fd);
    return File(fp);
}

// The current log for reading and writing ("r+", else "w+" of a missing one).
File open_log(const std::string &path, plat::WriteHow how) {
    std::string why;
    int fd = plat::open_for_write(path, how, kLogFileMode, &why);
    // A missing folder is no refusal: the line is lost silently, as ever.
    if (fd >= 0 || errno != ENOENT) tell_log_refused(path, fd >= 0 ? std::string() : why);
    return stream_of(fd, "r+");
}

// Writes "1\n" into a missing control file, as "echo 1 > FILE" would, but
// never through a link or into anything other than a plain file of ours.
void create_switch(const std::string &control) {
    std::string why;
    int fd = plat::open_for_write(control, plat::WriteHow::kTruncate, kLogFileMode, &why);
    if (fd < 0) {
        if (errno != ENOENT)  // a missing folder leaves logging off silently
            std::printf("log control file %s refused: %s\n", control.c_str(), why.c_str());
        return;
    }
    ssize_t n = write(fd, "1\n", 2);
    (void)n;
    close(fd);
}

int read_switch(const std::string &control) {
    std::string why;
    int fd = plat::open_for_read(control, &why);
    if (fd < 0 && errno == ENOENT) {
        create_switch(control);
        fd = plat::open_for_read(control, &why);
    }
    if (fd < 0) {
        if (errno != ENOENT)
            std::printf("log control file %s refused: %s\n", control.c_str(), why.c_str());
        return 0;
    }
    char buf[256] = {0};
    ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[got > 0 ? got : 0] = '\0';
    return static_cast<int>(std::strtol(buf, nullptr, 10));
}

struct tm local_now() {
    time_t t = plat::now();
    struct tm tm_now;
    if (!localtime_r(&t, &tm_now)) std::memset(&tm_now, 0, sizeof tm_now);
    return tm_now;
}

// Copies the current log into the previous generation, as "cp" would, but
// never through a link: the previous file is written only when it is a plain
// file of ours (or missing). Answers the refusal's reason, or empty.
std::string copy_aside(const DebugLogPaths &paths) {
    std::string why;
    int in = plat::open_for_read(paths.current, &why);
    if (in < 0) return why;
    int out = plat::open_for_write(paths.previous, plat::WriteHow::kTruncate, kLogFileMode, &why);
    char buf[8192];
    for (ssize_t n; out >= 0 && (n = read(in, buf, sizeof buf)) > 0;)
        if (write(out, buf, static_cast<size_t>(n)) != n) break;
    close(in);
    if (out >= 0) close(out);
    return out >= 0 ? std::string() : why;
}

std::atomic<void (*)()> rotation_hook{nullptr};

// Empties the log after copying it aside; a failed copy is told in the new
// log's first line and the log is emptied all the same.
File rotate(File fp, const DebugLogPaths &paths, std::string *refused) {
    fp.reset();
    if (void (*hook)() = rotation_hook.load()) hook();
    *refused = copy_aside(paths);
    return open_log(paths.current, plat::WriteHow::kTruncate);
}

void write_at(FILE *fp, long pos, const char *text, size_t len) {
    if (std::fseek(fp, pos, SEEK_SET) == 0) std::fwrite(text, 1, len, fp);
}

// Reads the last line of the log (size >= 2) into `line`; answers its offset
// or -1 when it cannot be folded.
long read_last_line(FILE *fp, long size, char *line) {
    char tail[kDebugLineBuf];
    size_t n = static_cast<size_t>(std::min<long>(size, kDebugLineBuf));
    if (std::fseek(fp, size - static_cast<long>(n), SEEK_SET) != 0) return -1;
    if (std::fread(tail, 1, n, fp) != n) return -1;
    long start = debug_last_line_start(tail, n, size);
    if (start < 0) return -1;
    size_t len = static_cast<size_t>(size - start);
    std::memcpy(line, tail + (n - len), len);
    line[len] = '\0';
    return start;
}

// One call's line, taken at the call: the writer may write it later.
struct Record {
    std::string file;  // the caller's unit
    int line = 0;
    struct tm when {};
    bool fold = false;  // debug_com_en at the call
    std::string msg;    // the formatted message, whole
};

__attribute__((format(printf, 1, 0))) std::string format_message(const char *fmt, va_list ap) {
    va_list size_ap;
    va_copy(size_ap, ap);
    int n = vsnprintf(nullptr, 0, fmt, size_ap);
    va_end(size_ap);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&out[0], out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string stamp_of(const struct tm &t) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "<%02d-%02d %02d:%02d:%02d>", t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return stamp;
}

bool try_fold(FILE *fp, long size, const Record &r) {
    char line[kDebugLineBuf] = {0};
    long start = read_last_line(fp, size, line);
    if (start < 0) return false;

    // The message as the fold sees it: cut to its buffer, one newline off.
    std::string msg = r.msg.substr(0, kDebugLineBuf - 1);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    if (msg.find('\0') != std::string::npos) msg.resize(msg.find('\0'));

    size_t len = debug_fold_line(line, msg.c_str(), stamp_of(r.when).c_str());
    if (len == 0) return false;

    write_at(fp, start, line, len);
    // A fold can come out shorter than the line it replaces (text after the
    // old counter): drop the stale tail.
    if (start + static_cast<long>(len) < size) {
        std::fflush(fp);
        int rc = ftruncate(fileno(fp), start + static_cast<long>(len));
        (void)rc;
    }
    return true;
}

void append_line(FILE *fp, const Record &r) {
    if (std::fseek(fp, 0, SEEK_END) != 0) return;
    std::fprintf(fp, "%s MQTT(%d)-[%s +%d]\t", stamp_of(r.when).c_str(),
                 static_cast<int>(getpid()), r.file.c_str(), r.line);
    std::fwrite(r.msg.data(), 1, r.msg.size(), fp);
}

// Appends or folds one line, rotating first when the log is full. False
// when the line did not reach the file. The caller holds log_mutex.
bool write_record(const Record &r) {
    File fp = open_log(log_paths.current, plat::WriteHow::kUpdate);
    if (!fp || std::fseek(fp.get(), 0, SEEK_END) != 0) return false;
    long size = std::ftell(fp.get());
    if (size < 0) return false;
    if (size >= kRotateSize) {
        std::string refused;
        fp = rotate(std::move(fp), log_paths, &refused);
        if (!fp) return false;
        size = 0;
        if (!refused.empty())
            append_line(fp.get(), Record{"utils", __LINE__, r.when, false,
                                         "log not copied aside: " + log_paths.previous +
                                             " refused: " + refused + "\n"});
    }
    if (!(r.fold && size >= 2 && try_fold(fp.get(), size, r))) append_line(fp.get(), r);
    bool ok = !std::ferror(fp.get());
    return std::fclose(fp.release()) == 0 && ok;
}

// The writer: the file's I/O (append, fold, rotation with its copy) off
// the threads that log. They queue a line and go on; a writer held up by
// a slow or full file system makes them drop lines, never wait.
constexpr size_t kQueueBound = 64 * 1024;
constexpr size_t kHeaderBytes = 48;  // about, for the bound

struct Writer {
    std::mutex mu;
    std::condition_variable cv;
    DropQueue<Record> queue{kQueueBound};
    std::thread thread;
    bool running = false, stopping = false, writing = false;
    size_t lost = 0;  // lines that failed to reach the file, told before the next
};
Writer &writer = *new Writer;

Record count_record(size_t n) {
    return Record{"utils", __LINE__, local_now(), false,
                  "log back, " + std::to_string(n) + " lines dropped meanwhile\n"};
}

// Writes `r` after the count of the gap before it; a failure is counted.
void write_after_gap(const Record *r, size_t gap) {
    std::lock_guard<std::mutex> lock(log_mutex);
    gap += writer.lost;
    writer.lost = 0;
    if (gap > 0 && !write_record(count_record(gap))) {
        writer.lost = gap + (r ? 1 : 0);
        return;
    }
    if (r && !write_record(*r)) writer.lost = 1;
}

void writer_loop() {
    std::unique_lock<std::mutex> lock(writer.mu);
    for (;;) {
        writer.cv.wait(lock, [] { return !writer.queue.empty() || writer.stopping; });
        DropQueue<Record>::Taken t;
        if (!writer.queue.pop(t)) return;  // stopping, and all written
        writer.writing = true;
        lock.unlock();
        write_after_gap(&t.line, t.dropped_before);
        lock.lock();
        // Emptied: the file takes lines again, so a gap is told now.
        if (writer.queue.empty()) {
            size_t gap = writer.queue.take_dropped();
            lock.unlock();
            if (gap > 0 || writer.lost > 0) write_after_gap(nullptr, gap);
            lock.lock();
        }
        writer.writing = false;
        writer.cv.notify_all();
    }
}

// Queues `r` for the writer: false when no writer runs.
bool submit(Record &&r) {
    std::lock_guard<std::mutex> lock(writer.mu);
    if (!writer.running) return false;
    const size_t bytes = r.msg.size() + kHeaderBytes;
    writer.queue.push(std::move(r), bytes);
    writer.cv.notify_all();
    return true;
}

}  // namespace

long debug_last_line_start(const char *tail, size_t n, long size) {
    if (n < 2 || static_cast<long>(n) > size) return -1;
    long tail_off = size - static_cast<long>(n);
    long start = -1;
    for (size_t i = n - 1; i-- > 0;) {
        if (tail[i] == '\n') {
            start = tail_off + static_cast<long>(i) + 1;
            break;
        }
    }
    if (start < 0 && tail_off == 0) start = 0;
    if (start < 0 || size - start > kDebugLineBuf - 1) return -1;
    return start;
}

size_t debug_fold_line(char *line, const char *msg, const char *stamp) {
    const char *hit = std::strstr(line, msg);
    if (!hit) return 0;
    const char *after = hit + std::strlen(msg);
    long count = 2;
    if (*after == '(' && std::strchr(after + 1, ')')) {
        long prev = std::strtol(after + 1, nullptr, 10);
        count = std::clamp<long>(prev, INT_MIN, INT_MAX - 1) + 1;
    } else if (*after != '\n' && *after != '\0') {
        return 0;
    }
    char counter[24];
    int clen = std::snprintf(counter, sizeof counter, "(%d)\n", static_cast<int>(count));
    size_t keep = static_cast<size_t>(after - line);
    size_t len = keep + static_cast<size_t>(clen);
    // Bounded by the line buffer; a line too short to carry a stamp is not
    // one of ours and is left alone.
    if (len > kDebugLineBuf - 1 || len < kStampLen) return 0;
    std::memcpy(line + keep, counter, static_cast<size_t>(clen) + 1);
    std::memcpy(line, stamp, kStampLen);
    return len;
}

void debug_log_set_rotation_hook(void (*hook)()) {
    rotation_hook = hook;
}

void debug_log_set_paths(const DebugLogPaths &paths) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_paths = paths;
}

void init_debug_info() {
    std::lock_guard<std::mutex> lock(log_mutex);
    debug_com_en = 0;
    int value = read_switch(log_paths.control);
    debug_switch = value;
    if (value == 1) plat::shell_run(("mkdir -p " + log_paths.dir).c_str());
}

void _debug(const char *file, const char *func, int line, const char *fmt, ...) {
    (void)func;
    if (debug_switch == 0) return;
    Record r{file ? file : "", line, local_now(), debug_com_en != 0, std::string()};
    va_list ap;
    va_start(ap, fmt);
    r.msg = format_message(fmt, ap);
    va_end(ap);
    if (submit(std::move(r))) return;
    std::lock_guard<std::mutex> lock(log_mutex);
    write_record(r);
}

void debug_log_start_writer() {
    std::lock_guard<std::mutex> lock(writer.mu);
    if (writer.running) return;
    try {
        writer.thread = std::thread(writer_loop);
    } catch (const std::system_error &) {
        return;  // lines are written by the callers, as before
    }
    writer.running = true;
    writer.stopping = false;
    static bool flush_at_exit = std::atexit([] { debug_log_flush(1000); }) == 0;
    (void)flush_at_exit;
}

void debug_log_stop_writer() {
    {
        std::lock_guard<std::mutex> lock(writer.mu);
        if (!writer.running) return;
        writer.running = false;
        writer.stopping = true;
        writer.cv.notify_all();
    }
    writer.thread.join();
}

bool debug_log_flush(int timeout_ms) {
    std::unique_lock<std::mutex> lock(writer.mu);
    return writer.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [] { return writer.queue.empty() && !writer.writing; });
}
