#include "checks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "crc32.h"
#include "model_rule.h"
#include "safe_file.h"

namespace rimeload {
namespace {

constexpr std::size_t kCrcStart = 8;
// One line of /tmp/model_new: at most 62 characters.
constexpr std::size_t kBoardLineMax = 62;
// The board file read at most: a few lines of text on the AP.
constexpr std::size_t kBoardInfoMax = 64 * 1024;

// The board file's text; empty when it is missing or refused, as the
// pipeline's cat of a missing file gives nothing.
std::string read_board_info() {
    int fd = plat::open_for_read(kBoardInfoFile, nullptr);
    if (fd < 0) return std::string();
    std::string text;
    char buf[4096];
    for (ssize_t n; text.size() < kBoardInfoMax && (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text.substr(0, kBoardInfoMax);
}

// The board's NEW_NAME values, left in /tmp/model_new; the first line of
// them, at most 62 characters, as the model check reads it back.
std::string board_model_line() {
    const std::string names = board_new_names(read_board_info());
    std::string why;
    if (!plat::replace_file(kBoardModelFile, names, plat::kSharedFileMode, &why))
        std::fprintf(stderr, "rimeload: %s refused: %s\n", kBoardModelFile, why.c_str());
    return names.substr(0, std::min(names.find('\n'), kBoardLineMax));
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
    // Before any comparison, as the firmware's pipeline ran; a missing file
    // or value reads as empty.
    const std::string line = board_model_line();
    if (model_matches(header.model, wanted)) return 0;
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
