// The three checks of a firmware image, run in this order by rimeload. Each
// returns 0 when the image passes, else its own negative result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_file.h"
#include "image_header.h"

namespace rimeload {

constexpr int kHwVersionFailed = -4;
constexpr int kModelFailed = -1;
constexpr int kCrcFailed = -3;

// The board's description and where its NEW_NAME values are left for other
// programs, as the firmware's pipeline "cat /tmp/sysinfo/board_info|grep
// '^NEW_NAME='|awk -F '=' '{print $2}' > /tmp/model_new" leaves them. /tmp is
// everyone's: the board file is read only as a plain file (no link, no
// FIFO), and /tmp/model_new is written beside itself and renamed over, only
// when its path holds nothing or a plain file of ours; a refusal prints
// "rimeload: /tmp/model_new refused: REASON" on standard error, and the
// check goes on with the values read.
constexpr const char *kBoardInfoFile = "/tmp/sysinfo/board_info";
constexpr const char *kBoardModelFile = "/tmp/model_new";

// The header's hardware version byte against the wanted one (a negative
// wanted version never matches).
bool hw_version_matches(const ImageHeader &header, std::int32_t wanted);

// True when the image has more than 8 bytes and the CRC-32 of bytes 8 to the
// end equals the header's crc field.
bool crc_matches(const unsigned char *image, std::size_t size);

// 0, or -4 when the image could not be opened (or is no regular file) or
// its version byte differs.
int check_hw_version(const ImageFile &image, std::int32_t wanted);

// 0 when the image's model equals `wanted` or the board's NEW_NAME value;
// else -1, also when the image cannot be opened. Reads the board's
// NEW_NAME values and leaves them in /tmp/model_new every time (above).
int check_model(const ImageFile &image, const char *wanted);

// Bytes the CRC check reads at a time.
constexpr std::size_t kCrcChunk = 64 * 1024;

// Called by the CRC check after each chunk, with the bytes read so far: the
// place where a test changes the file under the check.
struct CrcChunkHook {
    void (*after_chunk)(void *ctx, std::uint64_t done) = nullptr;
    void *ctx = nullptr;
};

// 0, or -3 when the CRC differs, the file has 8 bytes or fewer, a read
// fails or comes up short, or the file's size or modification time is no
// longer what it was at open (an image changed while it was checked).
int check_crc(const ImageFile &image, const CrcChunkHook &hook = {});

}  // namespace rimeload
