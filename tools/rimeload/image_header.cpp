/*
 * Turns the first bytes of an image into an ImageHeader. read_image_header gathers up to 72 bytes
 * by position with pread, and decode_header copies them into a zeroed buffer before pulling out
 * the big-endian CRC, the hardware version and the model field.
 */
#include "image_header.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rimeload {
namespace {

std::uint32_t load_be32(const unsigned char *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

}  // namespace

ImageHeader decode_header(const unsigned char *data, std::size_t len) {
    unsigned char raw[kHeaderSize] = {};
    // A short input keeps the zeros past it: with 24 bytes, the CRC and hw_version decode from
    // real bytes, and the model comes out empty.
    if (len > 0) std::memcpy(raw, data, std::min(len, kHeaderSize));
    ImageHeader h;
    h.crc = load_be32(raw + kCrcOffset);
    h.hw_version = load_be32(raw + kHwVersionOffset);
    std::memcpy(h.model, raw + kModelOffset, kModelFieldSize);
    h.model[kModelFieldSize] = '\0';
    return h;
}

ImageHeader read_image_header(int fd) {
    unsigned char raw[kHeaderSize];
    std::size_t got = 0;
    while (got < kHeaderSize) {
        ssize_t n = pread(fd, raw + got, kHeaderSize - got, static_cast<off_t>(got));
        // An interrupted read is retried; end of file (0) or any other error ends the loop with
        // what was gathered.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return decode_header(raw, got);
}

}  // namespace rimeload
