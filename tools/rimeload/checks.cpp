#include "checks.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crc32.h"
#include "model_rule.h"

namespace rimeload {
namespace {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

// The board's pipeline runs with SIGPIPE at its default, as from a plain
// shell, whatever the tool itself ignores.
void run_board_command() {
    struct sigaction dfl {}, saved {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, &saved);
    [[maybe_unused]] int status = std::system(kBoardInfoCommand);
    sigaction(SIGPIPE, &saved, nullptr);
}

constexpr std::size_t kCrcStart = 8;
// One line of /tmp/model_new: at most 62 characters.
constexpr int kBoardLineMax = 62;

// Reads the board's model line; false when the file cannot be opened. An
// empty file gives an empty line.
bool read_board_line(char (&line)[kBoardLineMax + 2]) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(kBoardModelFile, "r"));
    if (!f) return false;
    line[0] = '\0';
    if (!std::fgets(line, kBoardLineMax + 1, f.get())) line[0] = '\0';
    return true;
}

// All `len` bytes at `offset`; false on a read error or an end of file
// before them.
bool pread_all(int fd, unsigned char *buf, std::size_t len, std::uint64_t offset) {
    while (len > 0) {
        ssize_t n = pread(fd, buf, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

bool hw_version_matches(const ImageHeader &header, std::int32_t wanted) {
    return static_cast<std::int64_t>(header.hw_version & 0xFF) == wanted;
}

bool crc_matches(const unsigned char *image, std::size_t size) {
    if (size <= kCrcStart) return false;
    return crc32(0, image + kCrcStart, size - kCrcStart) == decode_header(image, size).crc;
}

int check_hw_version(const ImageFile &image, std::int32_t wanted) {
    if (image.state() != ImageOpen::kOpened) return kHwVersionFailed;
    return hw_version_matches(read_image_header(image.fd()), wanted) ? 0 : kHwVersionFailed;
}

int check_model(const ImageFile &image, const char *wanted) {
    if (image.state() != ImageOpen::kOpened) return kModelFailed;
    ImageHeader header = read_image_header(image.fd());
    // Its outcome is not needed: a missing file or value reads as empty.
    run_board_command();
    if (model_matches(header.model, wanted)) return 0;
    char line[kBoardLineMax + 2];
    if (!read_board_line(line)) return kModelFailed;
    return model_matches(header.model, board_model_name(line)) ? 0 : kModelFailed;
}

// Read in chunks rather than mapped: a file cut short under a mapping kills
// the reader with SIGBUS, while a short read is only a failed check.
int check_crc(const ImageFile &image, const CrcChunkHook &hook) {
    if (image.state() != ImageOpen::kOpened) return kCrcFailed;
    const auto size = static_cast<std::uint64_t>(image.at_open().st_size);
    if (size <= kCrcStart) return kCrcFailed;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kCrcChunk]);
    std::uint32_t crc = 0, wanted = 0;
    for (std::uint64_t done = 0; done < size;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCrcChunk, size - done));
        if (!pread_all(image.fd(), buf.get(), n, done)) return kCrcFailed;
        std::size_t from = 0;
        if (done == 0) {  // the first chunk holds the crc field and more
            wanted = decode_header(buf.get(), n).crc;
            from = kCrcStart;
        }
        crc = crc32(crc, buf.get() + from, n - from);
        done += n;
        if (hook.after_chunk) hook.after_chunk(hook.ctx, done);
    }
    if (!unchanged_since_open(image)) return kCrcFailed;
    return crc == wanted ? 0 : kCrcFailed;
}

}  // namespace rimeload
