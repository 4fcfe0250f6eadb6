// The MTD module against a partition table and images under a temporary root,
// with MEMGETINFO and MEMERASE answered from the image files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mtd.h"
#include "mtd_sys.h"
#include "files.h"

namespace fs = std::filesystem;

namespace {

using Erase = std::pair<uint32_t, uint32_t>;  // start, length

// What the fake flash answers and what it was asked.
struct FakeFlash {
    // With 16-byte blocks, the 64-byte images used by the read and write fixtures split into four
    // blocks, starting at 0, 16, 32 and 48.
    uint32_t erasesize = 16;
    // Makes MEMGETINFO fail, so a test can reach the module's device-info error.
    bool fail_info = false;
    std::vector<Erase> erases;  // every MEMERASE, refused ones included
};
// Kept global because fake_ioctl is handed to mtd_set_ioctl as a plain function pointer and cannot
// carry state of its own.
FakeFlash fake;

// Logs the request before checking it, so refused erases also appear in fake.erases. An accepted
// erase then fills the range with 0xFF in the image file. For example, start 8, length 16 fails
// because 8 % 16 is 4, while start 48, length 16 on a 64-byte image passes because 48 < 64 and 16
// <= 64 - 48.
int fake_erase(int fd, const erase_info_user &req, off_t size) {
    fake.erases.emplace_back(req.start, req.length);
    // The kernel refuses ranges off the block edges or past the end.
    if (req.start % fake.erasesize != 0 || req.length % fake.erasesize != 0 || req.start >= size ||
        req.length > size - req.start) {
        errno = EINVAL;
        return -1;
    }
    // Erased flash reads as all ones, so the range is overwritten with 0xFF. A short pwrite turns
    // the erase into a failure.
    std::string ones(req.length, '\xFF');
    return pwrite(fd, ones.data(), ones.size(), req.start) == static_cast<ssize_t>(req.length) ? 0
                                                                                               : -1;
}

// Answers MEMGETINFO and MEMERASE from the image file itself, taking the file size as the device
// size. Any other request fails with ENOTTY.
int fake_ioctl(int fd, unsigned long request, void *arg) {
    struct stat st {};
    // fstat comes first so both requests know the image size. If fstat fails, -1 is returned with
    // errno left as fstat set it.
    if (fstat(fd, &st) != 0) return -1;
    if (request == MEMGETINFO) {
        if (fake.fail_info) return -1;
        auto *info = static_cast<mtd_info_user *>(arg);
        // The cast matches the 32-bit size field of mtd_info_user. The small test images fit in
        // it.
        info->size = static_cast<uint32_t>(st.st_size);
        info->erasesize = fake.erasesize;
        return 0;
    }
    if (request == MEMERASE)
        return fake_erase(fd, *static_cast<erase_info_user *>(arg), st.st_size);
    // ENOTTY is the errno the kernel gives for an ioctl request a device does not support.
    errno = ENOTTY;
    return -1;
}

// Bytes 0, 1, 2, ... so that every position of an image is recognisable.
std::string counting(size_t n) {
    // Each byte i holds i converted to char. A 64-byte image therefore runs 0x00 to 0x3F, and any
    // shifted or misplaced byte breaks an equality check.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
    return s;
}

// Each test gets a fresh temporary root holding proc and dev, with the module pointed at that root
// and at fake_ioctl. TearDown puts both back to nullptr before it deletes the folder.
class Mtd : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mtd-unit-XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl holds the created path afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ + "/proc");
        fs::create_directories(root_ + "/dev");
        // Clears fail_info and the erase log, so nothing from an earlier test carries over.
        fake = FakeFlash{};
        mtd_set_root(root_.c_str());
        mtd_set_ioctl(fake_ioctl);
    }
    void TearDown() override {
        mtd_set_root(nullptr);
        mtd_set_ioctl(nullptr);
        fs::remove_all(root_);
    }

    void put(const std::string &rel, const std::string &bytes) const {
        // Parent folders are created first, so nested paths such as dev/mtd/2 work. The stream is
        // binary, so zero bytes are written as given.
        fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
        std::ofstream(root_ + "/" + rel, std::ios::binary) << bytes;
    }
    std::string get(const std::string &rel) const { return sandbox::slurp(root_ + "/" + rel); }
    // Writes proc/mtd under the root; this file is the partition table the module searches.
    void table(const std::string &text) const { put("proc/mtd", text); }

    // Number of the device mtd_open_partition opened: each image is one byte,
    // its own number. -1 when nothing was opened.
    int opened(const std::string &name) const {
        int fd = mtd_open_partition(name.c_str(), O_RDONLY);
        if (fd < 0) return -1;
        // 0xEE stays in id if the read fails, and the EXPECT above the return reports that.
        unsigned char id = 0xEE;
        EXPECT_EQ(read(fd, &id, 1), 1);
        close(fd);
        return id;
    }
    void number_images(int n) const {
        // Image i holds the single byte i, so opened() returns the number of whichever device file
        // was chosen.
        for (int i = 0; i < n; ++i) put("dev/mtd" + std::to_string(i), std::string(1, char(i)));
    }

    std::string root_;
};

// The header contains the word "erasesize", so one case can check that a name found only in the
// header opens nothing.
const char kHeader[] = "dev:    size   erasesize  name\n";

// For example, line(2, "art") gives mtd2: 00010000 00010000 "art". The size fields are fixed, and
// no test reads them.
std::string line(int n, const std::string &name) {
    return "mtd" + std::to_string(n) + ": 00010000 00010000 \"" + name + "\"\n";
}

TEST_F(Mtd, FirstLineContainingTheNameDecides) {
    // Seventy pad bytes plus seven spaces push the next line across the 80-byte buffer. Case 8
    // expects 4, so the "mtd7" in the continuation is not read as a line start. Case 9 expects 5
    // even though its "art" lies beyond the buffer.
    const std::string pad(70, 'x');
    struct Case {
        std::string text, name;
        int device;
    } cases[] = {
        {kHeader + line(0, "u-boot") + line(1, "u-boot-env"), "u-boot", 0},
        {kHeader + line(0, "u-boot-env") + line(1, "u-boot"), "u-boot", 0},
        {kHeader + line(0, "kernel") + line(1, "partart"), "art", 1},
        {kHeader + line(0, "kernel"), "erasesize", -1},  // only the header holds it
        {kHeader + line(0, "kernel"), "art", -1},
        {"mtd3 \"art\"\n", "art", 3},
        {"mtd99999999999999999999: \"art\"\n" + line(2, "art"), "art", 2},
        // Lines past the 80-byte buffer: a continuation never starts a line,
        // and a name in it still belongs to its line.
        {pad + "       " + line(7, "art") + line(4, "art"), "art", 4},
        {line(5, pad + "art") + line(4, "art"), "art", 5},
        {kHeader + line(1, "art"), std::string(300, 'a'), -1},
        {"", "art", -1},
    };
    // Images dev/mtd0 through dev/mtd7 cover every device number the cases expect.
    number_images(8);
    for (const Case &c : cases) {
        // The table is rewritten on each pass, while the same eight images stay in place.
        table(c.text);
        EXPECT_EQ(opened(c.name), c.device) << c.text << " / " << c.name;
    }
}

TEST_F(Mtd, DevMtdFolderIsPreferredAndFlatNameIsTheFallback) {
    // Device 2 is listed but has no image yet, so nothing opens. After that, the flat dev/mtd2
    // works, and once dev/mtd/2 also exists it wins.
    table(kHeader + line(2, "art"));
    EXPECT_EQ(opened("art"), -1);
    put("dev/mtd2", std::string(1, char(20)));
    EXPECT_EQ(opened("art"), 20);
    put("dev/mtd/2", std::string(1, char(21)));
    EXPECT_EQ(opened("art"), 21);
}

TEST_F(Mtd, MissingTableOpensNothing) {
    // No proc/mtd exists, so even with dev/mtd0 present the open fails.
    number_images(1);
    EXPECT_EQ(mtd_open_partition("art", O_RDONLY), -1);
}

class MtdRead : public Mtd {
  protected:
    void SetUp() override {
        Mtd::SetUp();
        table(kHeader + line(0, "art"));
        // The "art" partition is device 0, holding 64 counting bytes.
        put("dev/mtd0", counting(64));
    }
    // Result of the read, the bytes it delivered and what went to stderr.
    int read_art(uint32_t offset, uint32_t count) {
        // The buffer is zero-filled to count bytes first, so bytes the read does not deliver stay
        // zero. stderr is captured around the call only.
        bytes_.assign(count, '\0');
        testing::internal::CaptureStderr();
        int n = mtd_read_partition("art", bytes_.data(), offset, count);
        err_ = testing::internal::GetCapturedStderr();
        return n;
    }
    std::string bytes_, err_;
};

TEST_F(MtdRead, ExactlyThePartitionSizeIsRead) {
    EXPECT_EQ(read_art(0, 64), 64);
    EXPECT_EQ(bytes_, counting(64));
    EXPECT_EQ(err_, "");
}

TEST_F(MtdRead, OneByteMoreThanTheSizeIsRefusedAtAnyOffset) {
    // Both offsets are refused, and both print the same line.
    for (uint32_t offset : {0u, 5u}) {
        EXPECT_EQ(read_art(offset, 65), -1);
        EXPECT_EQ(err_, "Too many bytes - 65 > 16 bytes\n");
    }
}

TEST_F(MtdRead, NearTheEndFewerBytesArrive) {
    // From offset 60 only 64 - 60 = 4 bytes exist, so 4 are returned. The buffer then holds bytes
    // 60..63 followed by the four zeros read_art put there.
    EXPECT_EQ(read_art(60, 8), 4);
    EXPECT_EQ(bytes_, counting(64).substr(60) + std::string(4, '\0'));
}

TEST_F(MtdRead, FailuresAreReported) {
    fake.fail_info = true;
    EXPECT_EQ(read_art(0, 4), -1);
    EXPECT_EQ(err_, "Could not get mtd device info\n");

    fake.fail_info = false;
    fs::remove(root_ + "/dev/mtd0");
    // A directory opens read-only, but read() on it fails.
    fs::create_directories(root_ + "/dev/mtd0");  // opens, but cannot be read
    EXPECT_EQ(read_art(0, 4), -1);
    EXPECT_EQ(err_, "Reading from mtd failed\n");

    // With only the header in the table, "art" is not listed, so the open fails.
    table(kHeader);
    EXPECT_EQ(read_art(0, 4), -1);
    EXPECT_EQ(err_, "Could not open mtd device\n");
}

class MtdWrite : public Mtd {
  protected:
    void SetUp() override {
        Mtd::SetUp();
        table(kHeader + line(0, "u-boot"));
        // The "u-boot" partition is device 0, holding 64 counting bytes.
        put("dev/mtd0", counting(64));
    }
    int write_boot(uint32_t offset, const std::string &data) {
        testing::internal::CaptureStderr();
        int n =
            mtd_write_partition("u-boot", data.data(), offset, static_cast<uint32_t>(data.size()));
        err_ = testing::internal::GetCapturedStderr();
        return n;
    }
    std::string err_;
};

TEST_F(MtdWrite, EveryTouchedBlockIsErasedThenWrittenInPlace) {
    struct Case {
        uint32_t offset, count;
        std::vector<Erase> erases;
    } cases[] = {
        {20, 3, {{16, 16}}},             // inside one block: the rest of it is kept
        {16, 32, {{16, 16}, {32, 16}}},  // two whole blocks, each at its own offset
        {10, 10, {{0, 16}, {16, 16}}},   // across a block edge
        {8, 20, {{0, 16}, {16, 16}}},    // over a block, not a whole number of them
        {48, 16, {{48, 16}}},            // the last block
    };
    // Each case starts from a fresh image and an empty erase log. The image afterwards must equal
    // the counting bytes with only [offset, offset + count) replaced. For example, 10+10 touches
    // blocks 0 and 16, and bytes 0..9 and 20..31 must come back unchanged after both erases.
    for (const Case &c : cases) {
        put("dev/mtd0", counting(64));
        fake.erases.clear();
        std::string data(c.count, 'W');
        EXPECT_EQ(write_boot(c.offset, data), 16) << c.offset << "+" << c.count;
        EXPECT_EQ(fake.erases, c.erases) << c.offset << "+" << c.count;
        // replace returns the counting image with data laid over the written range.
        std::string want = counting(64).replace(c.offset, c.count, data);
        EXPECT_EQ(get("dev/mtd0"), want) << c.offset << "+" << c.count;
        EXPECT_EQ(err_, "");
    }
}

TEST_F(MtdWrite, WholeBlockOffTheBlockEdgeIsRefusedByTheErase) {
    // Offset 8 with a length of 16 leads to a single erase of {8, 16}. The fake refuses it because
    // 8 is not on a 16-byte edge, so the image stays as it was.
    EXPECT_EQ(write_boot(8, std::string(16, 'W')), -1);
    EXPECT_EQ(err_, "Erasing mtd failed\n");
    EXPECT_EQ(fake.erases, (std::vector<Erase>{{8, 16}}));
    EXPECT_EQ(get("dev/mtd0"), counting(64));
}

TEST_F(MtdWrite, NothingToWriteTouchesNothing) {
    // A count of zero returns 0 with no erase and no write.
    EXPECT_EQ(write_boot(3, ""), 0);
    EXPECT_TRUE(fake.erases.empty());
    EXPECT_EQ(get("dev/mtd0"), counting(64));
}

TEST_F(MtdWrite, RefusalsBeforeAnyErase) {
    // Each refusal below happens before any erase: the first for length, the next for the info
    // request.
    EXPECT_EQ(write_boot(0, std::string(65, 'W')), -1);
    EXPECT_EQ(err_, "Too many bytes: 65 > 16 bytes\n");

    fake.fail_info = true;
    EXPECT_EQ(write_boot(0, "W"), -1);
    EXPECT_EQ(err_, "Could not get mtd device info\n");

    // fail_info is still set, yet the open-failure line appears. The missing partition is
    // therefore found before the info request is made.
    table(kHeader);
    EXPECT_EQ(write_boot(0, "W"), -1);
    EXPECT_EQ(err_, "Could not open mtd device\n");

    // After all three refusals, no erase was logged and the image is intact.
    EXPECT_TRUE(fake.erases.empty());
    EXPECT_EQ(get("dev/mtd0"), counting(64));
}

}  // namespace
