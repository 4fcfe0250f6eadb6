// The image to flash lies in a folder every local user may write. The agent
// marks what is there before the script checks it, then moves it into a
// folder of its own and flashes it only when it is the very file marked, a
// plain file of its own user that nobody else may write. Cases planted and
// swapped by hand and by another user (a child that became nobody).
#include "firmware_stage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "files.h"
#include "planted.h"

namespace {

constexpr uid_t kNobody = 65534;

class FirmwareStage : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/firmware-stage-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        chmod(dir_.c_str(), 01777);  // as /tmp
        image_ = dir_ + "/firmware.img";
        firmware_set_image_path(image_);
    }
    void TearDown() override {
        firmware_set_image_path("/tmp/firmware.img");
        std::filesystem::remove_all(dir_);
    }
    void write_image(const std::string &text) const {
        std::ofstream(image_, std::ios::binary | std::ios::trunc) << text;
        chmod(image_.c_str(), 0644);
    }
    // Runs `step` in a child that is user nobody; true when it exited 0.
    static bool as_nobody(const std::function<bool()> &step) {
        pid_t pid = fork();
        if (pid == 0) _exit(setgid(kNobody) == 0 && setuid(kNobody) == 0 && step() ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string dir_, image_;
};

TEST_F(FirmwareStage, TheCheckedImageIsMovedIntoAFolderOfItsOwn) {
    write_image("good image");
    const ImageMark mark = mark_image();
    std::string why;
    const std::string moved = stage_image(mark, &why);
    ASSERT_FALSE(moved.empty()) << why;
    EXPECT_EQ(moved.rfind(dir_ + "/.firmware.", 0), 0u) << moved;
    EXPECT_EQ(sandbox::slurp(moved), "good image");
    EXPECT_FALSE(std::filesystem::exists(image_)) << "the shared path is free again";
    struct stat folder;
    ASSERT_EQ(stat(moved.substr(0, moved.rfind('/')).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, geteuid());
}

// A link, a FIFO or a directory at the path is refused before anything is
// moved; the link's target is untouched.
TEST_F(FirmwareStage, APlantedPathIsRefusedAndLeftAlone) {
    const std::string target = dir_ + "/root-only";
    for (const planted::Case &c : planted::kCases) {
        SCOPED_TRACE(c.name);
        planted::plant(c.kind, image_, target);
        std::string why;
        EXPECT_EQ(stage_image(mark_image(), &why), "");
        EXPECT_EQ(why,
                  c.kind == planted::Kind::kSymlink ? "a symbolic link" : "not a regular file");
        EXPECT_TRUE(planted::still_planted(c.kind, image_, target));
    }
}

TEST_F(FirmwareStage, AnImageNobodyElseCouldChangeIsTheOnlyOneTaken) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const struct {
        const char *name;
        std::function<void()> before_mark, after_mark;
        const char *why;
        const char *left_at_path;  // what the shared path holds afterwards (null: nothing)
    } cases[] = {
        {"planted by another user",
         [&] {
             std::remove(image_.c_str());
             ASSERT_TRUE(as_nobody([&] {
                 std::ofstream(image_) << "planted";
                 return chmod(image_.c_str(), 0644) == 0;
             }));
         },
         [] {}, "owned by uid 65534", "planted"},
        {"given away", [&] { ASSERT_EQ(chown(image_.c_str(), kNobody, kNobody), 0); }, [] {},
         "owned by uid 65534", "good"},
        {"writable by others", [&] { chmod(image_.c_str(), 0664); }, [] {}, "writable by others",
         "good"},
        {"with a second link",
         [&] { ASSERT_EQ(link(image_.c_str(), (dir_ + "/other").c_str()), 0); }, [] {}, "2 links",
         "good"},
        {"swapped by another user after the check", [] {},
         [&] {
             std::remove(image_.c_str());  // gone (by the agent's own hand or any)
             ASSERT_TRUE(as_nobody([&] {
                 std::ofstream(image_) << "swapped";
                 return chmod(image_.c_str(), 0644) == 0;
             }));
         },
         "owned by uid 65534", nullptr},
        {"rewritten after the check", [] {},
         [&] { std::ofstream(image_, std::ios::app) << " and more"; },
         "not the image that was checked", nullptr},
        {"replaced after the check by a copy", [] {},
         [&] {
             std::remove(image_.c_str());
             write_image("good");
         },
         "not the image that was checked", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ + "/other");
        std::filesystem::remove(image_);
        write_image("good");
        c.before_mark();
        const ImageMark mark = mark_image();
        c.after_mark();
        std::string why;
        EXPECT_EQ(stage_image(mark, &why), "");
        EXPECT_EQ(why, c.why);
        if (c.left_at_path)
            EXPECT_EQ(sandbox::slurp(image_), c.left_at_path);
        else
            EXPECT_FALSE(std::filesystem::exists(image_)) << "moved away and deleted";
        for (const auto &e : std::filesystem::directory_iterator(dir_))
            EXPECT_EQ(e.path().filename().string().rfind(".firmware.", 0), std::string::npos)
                << "a staging folder left: " << e.path();
    }
}

// Another user cannot swap the agent's own image in a sticky folder: the
// checked file is the one moved.
TEST_F(FirmwareStage, AnotherUserCannotSwapTheAgentsImage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    write_image("good");
    const ImageMark mark = mark_image();
    EXPECT_FALSE(as_nobody([&] {
        const std::string mine = dir_ + "/mine";
        std::ofstream(mine) << "swapped";
        return std::rename(mine.c_str(), image_.c_str()) == 0;
    }));
    std::string why;
    const std::string moved = stage_image(mark, &why);
    ASSERT_FALSE(moved.empty()) << why;
    EXPECT_EQ(sandbox::slurp(moved), "good");
}

}  // namespace
