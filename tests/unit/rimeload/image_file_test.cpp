// The image opened once and read by every check: what is not a regular file
// is turned away without blocking, a file that changes under the CRC check
// fails it, and only the checked regular file is ever deleted.
#include "image_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checks.h"
#include "crc32.h"

namespace {

namespace fs = std::filesystem;
using rimeload::ImageFile;
using rimeload::ImageOpen;

// An image of `size` bytes (at least 9) whose CRC field is right.
std::string sealed_image(std::size_t size) {
    // Bytes 0–3 stay zero; bytes 4–7 take the CRC below.
    std::string img(size, '\0');
    std::uint32_t x = 0x9E3779B9u;
    // A linear congruential sequence fills the payload from byte 8, taking each step's top byte,
    // so every run gets the same varied bytes.
    for (std::size_t i = 8; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        img[i] = static_cast<char>(x >> 24);
    }
    // The CRC, started from 0, covers everything after the 8-byte header.
    std::uint32_t crc =
        rimeload::crc32(0, reinterpret_cast<const unsigned char *>(img.data()) + 8, size - 8);
    // Stored big-endian: a CRC of 0x11223344 gives bytes 11 22 33 44 at offsets 4–7.
    for (int i = 0; i < 4; ++i) img[4 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return img;
}

class ImageFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the template through data(), so tmpl itself becomes the directory's
        // name.
        std::string tmpl = (fs::temp_directory_path() / "rimeload-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string put(const std::string &name, const std::string &bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }

    std::string dir_;
};

TEST_F(ImageFileTest, WhatIsNotARegularFileIsTurnedAwayWithoutBlocking) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("dir"));
    // The link's target is a FIFO, so following the link must still be turned away; /dev/null
    // covers a character device.
    fs::create_symlink(path("fifo"), path("link-to-fifo"));
    for (const std::string &p :
         {path("fifo"), path("dir"), path("link-to-fifo"), std::string("/dev/null")}) {
        SCOPED_TRACE(p);
        ImageFile image(p.c_str());
        EXPECT_EQ(image.state(), ImageOpen::kNotRegular);
        // The checks report failure on an image that was not opened, instead of reading it.
        EXPECT_EQ(rimeload::check_hw_version(image, 0), rimeload::kHwVersionFailed);
        EXPECT_EQ(rimeload::check_crc(image), rimeload::kCrcFailed);
    }
    EXPECT_EQ(ImageFile(path("missing").c_str()).state(), ImageOpen::kCannotOpen);
    // The comma expression creates the link first and then yields its path.
    ImageFile linked((fs::create_symlink(put("real", "x"), path("link")), path("link")).c_str());
    EXPECT_EQ(linked.state(), ImageOpen::kOpened) << "a link to an image is followed";
}

TEST_F(ImageFileTest, TheCrcCoversEveryChunkOfALargeImage) {
    const std::size_t chunk = rimeload::kCrcChunk;
    // One payload byte, exactly one chunk, one byte over, and several chunks plus a remainder:
    // these cover each chunk boundary.
    for (std::size_t size : {std::size_t{9}, chunk, chunk + 1, 3 * chunk + 5}) {
        SCOPED_TRACE(size);
        std::string img = sealed_image(size);
        EXPECT_EQ(rimeload::check_crc(ImageFile(put("fw", img).c_str())), 0);
        // Flips a bit in the first payload byte, a middle byte and the last byte.
        for (std::size_t at : {std::size_t{8}, size / 2, size - 1}) {
            std::string bad = img;
            bad[at] ^= 0x10;
            EXPECT_EQ(rimeload::check_crc(ImageFile(put("fw", bad).c_str())), rimeload::kCrcFailed)
                << "byte " << at;
        }
    }
}

// What another process does to the image after the CRC check's first chunk.
struct Change {
    const char *name;
    void (*apply)(const std::string &path);
};

TEST_F(ImageFileTest, AnImageChangedDuringTheCrcCheckFailsIt) {
    const Change changes[] = {
        {"cut to 1000 bytes",
         [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); }},
        {"cut to 8 bytes", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 8), 0); }},
        {"grown by a byte", [](const std::string &p) { std::ofstream(p, std::ios::app) << 'x'; }},
        {"modification time moved, bytes the same",
         [](const std::string &p) {
             // UTIME_OMIT keeps the access time; only the modification time moves, so size and
             // bytes stay the same.
             struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }},
    };
    // Several chunks, so the changes land while chunks are still unread.
    const std::string img = sealed_image(3 * rimeload::kCrcChunk + 5);
    for (const auto &change : changes) {
        SCOPED_TRACE(change.name);
        std::string p = put("fw", img);
        ImageFile image(p.c_str());
        struct Ctx {
            const Change *change;
            std::string path;
            int calls;
        } ctx{&change, p, 0};
        rimeload::CrcChunkHook hook;
        hook.ctx = &ctx;
        // Runs after each chunk but applies the change only on the first call, so it lands in the
        // middle of the check.
        hook.after_chunk = [](void *c, std::uint64_t) {
            auto *x = static_cast<Ctx *>(c);
            if (x->calls++ == 0) x->change->apply(x->path);
        };
        EXPECT_EQ(rimeload::check_crc(image, hook), rimeload::kCrcFailed);
        EXPECT_GE(ctx.calls, 1);
    }
}

TEST_F(ImageFileTest, OnlyTheCheckedRegularFileIsDeleted) {
    std::string fw = put("fw", "image");
    struct stat checked;
    ASSERT_EQ(stat(fw.c_str(), &checked), 0);

    // The hard link keeps the checked inode alive, so the file renamed over fw is sure to get a
    // different inode.
    fs::create_hard_link(fw, path("checked"));  // its inode stays taken
    fs::rename(put("new", "a new image put in its place meanwhile"), fw);
    // The path now names a different inode from the one in checked, so nothing is deleted.
    rimeload::delete_image(fw.c_str(), &checked);
    EXPECT_TRUE(fs::exists(fw)) << "not the file that was checked";
    rimeload::delete_image(fw.c_str(), nullptr);
    EXPECT_FALSE(fs::exists(fw)) << "unopened: a regular file at the path goes";
    // Puts the checked inode back at the path, so the stat matches and the delete goes ahead.
    fs::rename(path("checked"), fw);
    rimeload::delete_image(fw.c_str(), &checked);
    EXPECT_FALSE(fs::exists(fw));

    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("dir"));
    fs::create_symlink(path("fifo"), path("link-to-fifo"));
    // Even with no stat to compare against, a path that is not a regular file is left in place.
    for (const char *name : {"fifo", "dir", "link-to-fifo"}) {
        rimeload::delete_image(path(name).c_str(), nullptr);
        EXPECT_TRUE(fs::exists(fs::symlink_status(path(name)))) << name;
    }

    std::string target = put("target", "image");
    fs::create_symlink(target, path("link"));
    ASSERT_EQ(stat(target.c_str(), &checked), 0);
    // The stat taken through the link matches the target, so the link itself is removed and the
    // target kept.
    rimeload::delete_image(path("link").c_str(), &checked);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
    EXPECT_TRUE(fs::exists(target)) << "the link goes, as with rm";
}

}  // namespace
