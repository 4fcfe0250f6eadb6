// The shipped rimeload in a sandbox root: its verdicts, exit statuses and
// what it deletes. It runs with /tmp as its working directory, so anything a
// path could make a shell do would show there.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using sandbox::Sandbox;

// The exact text rimeload prints on standard output when -H or -n is missing. The usage test
// compares the whole output against it, so any change to its spacing or tabs in the program must
// be made here as well.
const char kUsage[] =
    "example:\n         rimeload -H V2.0 -n QM4471Rset -f /tmp/firmware.img\n"
    "\t -H : product Hardware Version\n             \t -n : product Name \n"
    "             \t -f : file (default /tmp/firmware.bin )\n";
// Each verdict is compared against the whole of standard output: a passing run prints only kOk,
// and a failing run prints only the line of the first check that failed. Damaged goes with status
// 252, a wrong model with 255 and a bad CRC with 253.
const char kOk[] = "OK\n";
const char kDamaged[] = "error Damaged file!\n";
const char kWrongModel[] = "error model The software model is wrong!\n";
const char kBadCrc[] = "error CRC check failed!\n";

// Writes x big-endian over four bytes starting at `at`, so the string must already hold at+4
// bytes. For x = 0x5A5A5A20 the bytes become 5A 5A 5A 20, which puts the hardware byte last.
void put_be32(std::string &s, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(x >> (24 - 8 * i));
}

// Stores zlib's CRC-32 of every byte from offset 8 to the end in bytes 4..7. Those four bytes lie
// outside the covered range, so this must run after the last change to any covered byte.
void seal_crc(std::string &img) {
    auto *p = reinterpret_cast<const Bytef *>(img.data());
    put_be32(img, 4,
             static_cast<std::uint32_t>(::crc32(0, p + 8, static_cast<uInt>(img.size() - 8))));
}

// A valid image: the hardware byte under unrelated upper bytes, the model
// zero-padded (or filling all 36 bytes), the payload, the CRC over 8..end.
std::string make_image(std::uint8_t hw, const std::string &model,
                       const std::string &payload = "kernel+rootfs bytes \x01\x02\xFE\xFF") {
    // The header is 72 zero bytes ahead of the payload: 4..7 hold the CRC, 20..23 the hardware
    // word and 36..71 the model field.
    std::string img(72, '\0');
    img += payload;
    // The hardware byte is the low byte of this big-endian word, so it sits at offset 23. The
    // tests pair 0x20 with -H V2.0 and 0x12 with -H v1.2.3.
    put_be32(img, 20, 0x5A5A5A00u | hw);
    // Replaces model.size() bytes with the same number of bytes, so the image keeps its length.
    // The field bytes not written stay zero, and that zero run is the padding.
    img.replace(36, model.size(), model);
    // Sealed last so the CRC covers the hardware word and the model just written.
    seal_crc(img);
    return img;
}

// One sandbox is shared by every step of a test. Tests that need a clean root for each case build
// their own Sandbox, because files rimeload deletes or creates would otherwise carry over from one
// case to the next.
class Rimeload : public ::testing::Test {
  protected:
    Rimeload() { box.cwd("/tmp"); }  // as the firmware's scripts run it
    // Prepends the built rimeload binary, so callers pass only its options; it runs in box with
    // /tmp as its working directory.
    sandbox::Result run(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {sandbox::bin("rimeload")};
        argv.insert(argv.end(), args.begin(), args.end());
        return box.run(argv);
    }
    // `line` must end in a newline, since it is joined straight onto the SERIAL line.
    void board_new_name(const std::string &line) const {
        box.write("tmp/sysinfo/board_info", "BOARD=ap\nHW=2.0\n" + line + "SERIAL=1\n");
    }

    Sandbox box;
};

// The unknown options -z and -q are passed to show that they neither stop the check nor change its
// output.
TEST_F(Rimeload, ValidImagePrintsOkAndKeepsTheFile) {
    std::string img = make_image(0x20, "QM4471Rset");
    img.replace(0, 4, "JUNK");  // bytes 0..3 take part in no check
    box.write("tmp/firmware.img", img);
    // NEW_NAME differs from -n, so the model passes through -n. model_new still receives the
    // board's value, which the last expectation checks.
    board_new_name("NEW_NAME=Other\n");
    auto r = run({"-z", "-H", "V2.0", "-n", "QM4471Rset", "-f", "/tmp/firmware.img", "-q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOk);
    EXPECT_EQ(r.err, "");
    // Compared byte for byte: a passing run must neither delete nor rewrite the image.
    EXPECT_EQ(box.read("tmp/firmware.img"), img);
    EXPECT_EQ(box.read("tmp/model_new"), "Other\n")
        << "the board command runs on every model check";
}

// One row of the check-order table. It gives the hardware byte and model put into the image, and
// whether the last payload byte is flipped to break the CRC. It also gives the expected line and
// status, and whether the run got as far as the model check, which creates /tmp/model_new.
struct FailCase {
    const char *name;
    std::uint8_t hw;
    const char *model;
    bool corrupt_payload;
    const char *out;
    int status;
    bool model_check_ran;
};

// /tmp is everyone's: a link, a FIFO or a directory planted at
// /tmp/model_new is refused with a line on standard error and left as it
// is (a link's target keeps its text); the model check goes on with the
// board's value all the same.
TEST_F(Rimeload, APlantedModelFileIsRefusedAndTheCheckGoesOn) {
    // Each case plants a different kind of non-regular entry at /tmp/model_new; `reason` is the
    // wording rimeload must use for it on standard error.
    const struct {
        const char *name;
        std::function<void(const Sandbox &)> plant;
        const char *reason;
    } cases[] = {
        {"symlink",
         [](const Sandbox &b) {
             // The link points outside /tmp. Its target's unchanged text afterwards shows that
             // nothing was written through the link.
             b.write("root-only", "root only\n");
             std::filesystem::create_symlink(b.host("root-only"), b.host("tmp/model_new"));
         },
         "a symbolic link"},
        {"fifo", [](const Sandbox &b) { mkfifo(b.host("tmp/model_new").c_str(), 0666); }, "a FIFO"},
        {"directory",
         [](const Sandbox &b) { std::filesystem::create_directory(b.host("tmp/model_new")); },
         "a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox fresh;
        fresh.cwd("/tmp");
        // The image says Board while -n says Other, so an OK can only come from NEW_NAME=Board.
        // This proves the board value is still read after the refusal.
        const std::string img = make_image(0x20, "Board");
        fresh.write("tmp/firmware.img", img);
        fresh.write("tmp/sysinfo/board_info", "NEW_NAME=Board\n");
        c.plant(fresh);
        auto r = fresh.run(
            {sandbox::bin("rimeload"), "-H", "V2.0", "-n", "Other", "-f", "/tmp/firmware.img"});
        EXPECT_EQ(r.out, kOk);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::string("rimeload: /tmp/model_new refused: ") + c.reason + "\n");
        struct stat st;
        // lstat rather than stat, so a surviving link is seen as a link and not as its target.
        ASSERT_EQ(lstat(fresh.host("tmp/model_new").c_str(), &st), 0);
        if (std::string(c.name) == "symlink") {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(fresh.read("root-only"), "root only\n");
        } else {
            EXPECT_EQ(S_ISFIFO(st.st_mode) || S_ISDIR(st.st_mode), true);
        }
    }
}

TEST_F(Rimeload, FirstFailingCheckReportsDeletesAndStops) {
    // Rows with two faults show the order of the checks: hardware first, then model, then CRC. For
    // example, wrong hw and bad crc reports Damaged with 252. model_new appears only once the
    // model check runs, so it is absent whenever the hardware check fails.
    const FailCase cases[] = {
        {"wrong hw", 0x21, "QM4471Rset", false, kDamaged, 252, false},
        {"wrong hw and bad crc", 0x02, "QM4471Rset", true, kDamaged, 252, false},
        {"wrong model", 0x20, "QM4471Rsex", false, kWrongModel, 255, true},
        {"wrong model and bad crc", 0x20, "QM4471", true, kWrongModel, 255, true},
        {"bad crc", 0x20, "QM4471Rset", true, kBadCrc, 253, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox fresh;
        std::string img = make_image(c.hw, c.model);
        // Flipping bit 0x40 of the last payload byte leaves the header untouched, so only the CRC
        // over 8..end is broken.
        if (c.corrupt_payload) img.back() ^= 0x40;
        fresh.write("tmp/firmware.img", img);
        // firmware.bin is the default path. A failing run on -f /tmp/firmware.img must delete only
        // the named file.
        fresh.write("tmp/firmware.bin", "another file");
        auto r = fresh.run({sandbox::bin("rimeload"), "-H", "V2.0", "-n", "QM4471Rset", "-f",
                            "/tmp/firmware.img"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(fresh.exists("tmp/firmware.img"));
        EXPECT_TRUE(fresh.exists("tmp/firmware.bin"));
        EXPECT_EQ(fresh.exists("tmp/model_new"), c.model_check_ran);
    }
}

// `rimeload ... | true`: the reader is gone before the verdict is printed;
// the status still tells what was done, and the image goes or stays by it.
TEST_F(Rimeload, AReaderThatIsGoneLeavesTheStatusOfTheVerdict) {
    // Each row gives the arguments, the image's hardware byte, the status that must come back and
    // whether the image must survive. The usage row keeps the image because a usage run deletes
    // nothing.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::uint8_t hw;
        int status;
        bool kept;
    } cases[] = {
        {"passes", {"-H", "V2.0", "-n", "QM4471Rset", "-f", "/tmp/firmware.img"}, 0x20, 0, true},
        {"wrong hw", {"-H", "V2.0", "-n", "QM4471Rset", "-f", "/tmp/firmware.img"}, 0x21, 252,
         false},
        {"usage", {}, 0x20, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox fresh;
        fresh.cwd("/tmp");
        fresh.write("tmp/firmware.img", make_image(c.hw, "QM4471Rset"));
        std::vector<std::string> argv = {sandbox::bin("rimeload")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The reader of rimeload's output has already exited, so writing the verdict fails. The
        // exit status must still be the verdict's.
        EXPECT_EQ(sandbox::run_into_closed_pipe(fresh, argv), c.status);
        EXPECT_EQ(fresh.exists("tmp/firmware.img"), c.kept);
    }
}

// Offset 4 lies inside the stored CRC and 8 is the first covered byte. 19 and 24 flank the
// hardware word, 71 is the last byte of the model field, and 72 and the final byte bound the
// payload. Every flip must give the CRC verdict, never a hardware or model one.
TEST_F(Rimeload, EveryByteFromOffsetEightIsCoveredByTheCrc) {
    const std::string img = make_image(0x20, "QM4471Rset");
    for (std::size_t at : {std::size_t{4}, std::size_t{8}, std::size_t{19}, std::size_t{24},
                           std::size_t{71}, std::size_t{72}, img.size() - 1}) {
        SCOPED_TRACE(at);
        std::string bad = img;
        bad[at] ^= 0x01;
        // Written again on each pass because every failing run deletes it.
        box.write("tmp/firmware.img", bad);
        auto r = run({"-H", "V2.0", "-n", "QM4471Rset", "-f", "/tmp/firmware.img"});
        EXPECT_EQ(r.out, kBadCrc);
        EXPECT_EQ(r.status, 253);
        EXPECT_FALSE(box.exists("tmp/firmware.img"));
    }
}

TEST_F(Rimeload, UsageWhenVersionOrNameIsMissingAndNothingIsDeleted) {
    // In each set -H or -n is missing or unusable: an empty -n, a -H of -1, or a -H with no value
    // after it. -f alone makes up for neither.
    const std::vector<std::vector<std::string>> arg_sets = {
        {},
        {"-H", "V2.0"},
        {"-n", "QM4471Rset"},
        {"-H", "V2.0", "-n", ""},
        {"-H", "-1", "-n", "QM4471Rset"},
        {"-n", "QM4471Rset", "-H"},
        {"-f", "/tmp/firmware.bin", "-H", "V2.0"},
    };
    // Hardware 0x99 with model Nothing would fail if checked, so an unchanged firmware.bin proves
    // that nothing was checked or deleted.
    const std::string bad = make_image(0x99, "Nothing");
    box.write("tmp/firmware.bin", bad);
    for (const auto &args : arg_sets) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("tmp/firmware.bin"), bad);
        EXPECT_FALSE(box.exists("tmp/model_new"));
    }
}

// With no -f, the default /tmp/firmware.bin is checked. v1.2.3 matches 0x12 and keeps the file,
// while 1.3 fails and deletes it.
TEST_F(Rimeload, ChecksFirmwareBinWhenNoPathIsGiven) {
    box.write("tmp/firmware.bin", make_image(0x12, "QM4471Rset"));
    EXPECT_EQ(run({"-H", "v1.2.3", "-n", "QM4471Rset"}).out, kOk);
    EXPECT_TRUE(box.exists("tmp/firmware.bin"));
    auto r = run({"-H", "1.3", "-n", "QM4471Rset"});
    EXPECT_EQ(r.out, kDamaged);
    EXPECT_FALSE(box.exists("tmp/firmware.bin"));
}

// One comparison: the model stored in the image, the -n value, and the board_info line that
// carries NEW_NAME between other lines.
struct ModelCase {
    const char *name;
    std::string image_model;
    std::string wanted;
    std::string board_line;  // empty: no board_info file at all
    bool passes;
};

TEST_F(Rimeload, ModelMatchesTheWantedNameOrTheBoardsNewName) {
    // a28 is one character longer than the 27 that pass through -n, and m36 fills the whole model
    // field with no zero after it.
    const std::string a28(28, 'A'), m36(36, 'M');
    // A model passes when it equals -n or the board's NEW_NAME, which is read past leading blanks
    // and tabs and without its CR. An empty image model passes only when the board gives no name.
    // 28-character names fail by either route, and so does a value that starts 300 blanks into the
    // line.
    const ModelCase cases[] = {
        {"NEW_NAME with blanks and CRLF", "QM4471Rset", "Other", "NEW_NAME= \tQM4471Rset\r\n",
         true},
        {"prefix of -n", "QM4471", "QM4471Rset", "", false},
        {"28 characters via -n", a28, a28, "", false},
        {"28 characters via NEW_NAME", a28, "X", "NEW_NAME=" + a28 + "\n", false},
        {"27 characters via -n", a28.substr(1), a28.substr(1), "", true},
        {"10000-character -n, NEW_NAME matches", "QM4471Rset", std::string(10000, 'n'),
         "NEW_NAME=QM4471Rset\n", true},
        {"empty model, no board value", "", "Anything", "", true},
        {"empty model, no NEW_NAME line", "", "Anything", "OLD_NAME=x\n", true},
        {"empty model, board has a name", "", "Anything", "NEW_NAME=QM4471Rset\n", false},
        {"unterminated 36-byte model", m36, m36, "NEW_NAME=" + m36 + "\n", false},
        {"board line past 62 characters", "QM4471Rset", "X",
         "NEW_NAME=" + std::string(300, ' ') + "QM4471Rset\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox fresh;
        fresh.write("tmp/firmware.img", make_image(0x20, c.image_model));
        if (!c.board_line.empty())
            fresh.write("tmp/sysinfo/board_info", "BOARD=ap\n" + c.board_line + "SERIAL=1\n");
        auto r = fresh.run(
            {sandbox::bin("rimeload"), "-H", "V2.0", "-n", c.wanted, "-f", "/tmp/firmware.img"});
        EXPECT_EQ(r.out, c.passes ? kOk : kWrongModel);
        EXPECT_EQ(r.status, c.passes ? 0 : 255);
        EXPECT_EQ(fresh.exists("tmp/firmware.img"), c.passes);
    }
}

TEST_F(Rimeload, ImagesOfEightBytesFailAndOfNineBytesCoverTheLastByte) {
    // Eight bytes leave nothing from offset 8 onwards; this is reported as a CRC failure and the
    // file is deleted.
    std::string eight(8, '\0');
    box.write("tmp/eight.img", eight);
    auto r = run({"-H", "0", "-n", "X", "-f", "/tmp/eight.img"});
    EXPECT_EQ(r.out, kBadCrc);
    EXPECT_EQ(r.status, 253);
    EXPECT_FALSE(box.exists("tmp/eight.img"));

    // Nine bytes make a CRC range of one byte at offset 8. The run passes, so the range reaches
    // the file's last byte.
    std::string nine(9, '\0');
    nine[8] = 'a';
    put_be32(nine, 4, 0xE8B7BE43u);  // CRC-32 of "a"
    box.write("tmp/nine.img", nine);
    r = run({"-H", "0", "-n", "X", "-f", "/tmp/nine.img"});
    EXPECT_EQ(r.out, kOk);
    EXPECT_TRUE(box.exists("tmp/nine.img"));

    // An empty file gets the same CRC status, 253, as the eight-byte one.
    box.write("tmp/empty.img", "");
    EXPECT_EQ(run({"-H", "0", "-n", "X", "-f", "/tmp/empty.img"}).status, 253);
}

TEST_F(Rimeload, DeletesExactlyTheNamedFileWhateverItsCharacters) {
    // Each name holds shell syntax. The decoys are named after the words such a name splits into,
    // and all of them must survive. No injected file may appear in /tmp, which is the working
    // directory.
    const std::vector<std::string> names = {
        "fw *;touch injected",
        "it's $(touch injected) `touch injected` && touch injected",
        "-rf fw",
    };
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        Sandbox fresh;
        for (const char *decoy : {"fw", "keep", "it's", "-rf"})
            fresh.write(std::string("tmp/") + decoy, "decoy");
        // Hardware 0x21 fails against V2.0, so this exact file must be deleted.
        fresh.write("tmp/" + name, make_image(0x21, "QM4471Rset"));
        fresh.cwd("/tmp");  // where a command split at its blanks would have acted
        auto r = fresh.run(
            {sandbox::bin("rimeload"), "-H", "V2.0", "-n", "QM4471Rset", "-f", "/tmp/" + name});
        EXPECT_EQ(r.out, kDamaged);
        EXPECT_EQ(r.status, 252);
        EXPECT_FALSE(fresh.exists("tmp/" + name));
        for (const char *decoy : {"fw", "keep", "it's", "-rf"})
            EXPECT_TRUE(fresh.exists(std::string("tmp/") + decoy)) << decoy;
        EXPECT_FALSE(fresh.exists("tmp/injected"));
    }
}

TEST_F(Rimeload, DeletesAFileWhosePathIsLongerThanACommandBuffer) {
    // The path is well over 300 bytes long, far past what a small fixed buffer would hold.
    const std::string dir = "tmp/" + std::string(120, 'd');
    const std::string rel = dir + "/firmware-" + std::string(200, 'f') + ".img";
    box.write(rel, make_image(0x21, "QM4471Rset"));
    // What a 64-byte "rm %s" buffer would keep of the path: its first 60 bytes.
    const std::string cut = rel.substr(0, 59);
    // This decoy must survive while the full path is deleted.
    box.write(cut, "decoy");
    auto r = run({"-H", "V2.0", "-n", "QM4471Rset", "-f", "/" + rel});
    EXPECT_EQ(r.out, kDamaged);
    EXPECT_FALSE(box.exists(rel));
    EXPECT_TRUE(box.exists(cut));
}

TEST_F(Rimeload, AnImageThatCannotBeOpenedIsDamaged) {
    // A missing file and a 5000-character name both count as damaged with status 252, and both
    // stop before the model check.
    for (const std::string &path :
         {std::string("/tmp/missing.img"), "/tmp/" + std::string(5000, 'x')}) {
        auto r = run({"-H", "V2.0", "-n", "QM4471Rset", "-f", path});
        EXPECT_EQ(r.out, kDamaged);
        EXPECT_EQ(r.status, 252);
        EXPECT_FALSE(box.exists("tmp/model_new"));
    }
}

// Something other than a regular file at the image path, made in a fresh
// sandbox; `kept` is what must still be there afterwards.
struct OddFile {
    const char *name;
    // The lambdas capture nothing, so they convert to this plain pointer. An ASSERT inside one
    // returns only from that lambda.
    void (*make)(Sandbox &box);
    fs::file_type kept;
};

TEST_F(Rimeload, NothingButARegularFileIsReadOrDeleted) {
    // Every entry must be refused without being read. Opening a FIFO with no writer for reading
    // would block, hence the 5-second limit on the run.
    const OddFile odd[] = {
        {"FIFO with no writer",
         [](Sandbox &b) { ASSERT_EQ(mkfifo(b.host("tmp/firmware.img").c_str(), 0600), 0); },
         fs::file_type::fifo},
        {"directory", [](Sandbox &b) { b.write("tmp/firmware.img/inside", "x"); },
         fs::file_type::directory},
        {"link to a FIFO",
         [](Sandbox &b) {
             ASSERT_EQ(mkfifo(b.host("tmp/fifo").c_str(), 0600), 0);
             fs::create_symlink("/tmp/fifo", b.host("tmp/firmware.img"));
         },
         fs::file_type::symlink},
        {"character device",
         [](Sandbox &b) {
             b.write("tmp/firmware.img", "");
             // Binding /dev/null makes the path a character device inside the sandbox only.
             b.bind("/dev/null", "/tmp/firmware.img");
         },
         fs::file_type::regular},  // the host sees the file under the mount
    };
    for (const auto &o : odd) {
        SCOPED_TRACE(o.name);
        Sandbox fresh;
        o.make(fresh);
        auto r = fresh.run(
            {sandbox::bin("rimeload"), "-H", "0", "-n", "QM4471Rset", "-f", "/tmp/firmware.img"},
            "", 5);
        EXPECT_EQ(r.status, 252) << "a hang is killed after 5 s";
        EXPECT_EQ(r.out, kDamaged);
        EXPECT_EQ(r.err, "rimeload: /tmp/firmware.img is not a regular file, left in place\n");
        // symlink_status does not follow links, so a refused link is still seen as a link.
        EXPECT_EQ(fs::symlink_status(fresh.host("tmp/firmware.img")).type(), o.kept);
        EXPECT_FALSE(fresh.exists("tmp/model_new")) << "no later check ran";
    }
}

TEST_F(Rimeload, ALinkedImageIsCheckedThroughItsLinkAndOnlyTheLinkGoes) {
    box.write("tmp/images/good.img", make_image(0x20, "QM4471Rset"));
    // The absolute target resolves only inside the sandbox root.
    fs::create_symlink("/tmp/images/good.img", box.host("tmp/firmware.img"));
    auto r = run({"-H", "V2.0", "-n", "QM4471Rset", "-f", "/tmp/firmware.img"});
    EXPECT_EQ(r.out, kOk);
    EXPECT_TRUE(fs::is_symlink(box.host("tmp/firmware.img")));

    // V2.1 fails the hardware check, so the link is removed while its target stays.
    r = run({"-H", "V2.1", "-n", "QM4471Rset", "-f", "/tmp/firmware.img"});
    EXPECT_EQ(r.out, kDamaged);
    EXPECT_EQ(r.status, 252);
    // Not following the link, exists is false only when the link itself is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(box.host("tmp/firmware.img"))));
    EXPECT_TRUE(box.exists("tmp/images/good.img"));
}

}  // namespace
