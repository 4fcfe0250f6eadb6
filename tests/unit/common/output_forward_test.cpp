// Standard output through the forwarder: the bound of what waits for a
// stalled output, whole lines dropped and counted, the count line where the
// gap was; then the forwarder itself between real pipes, with an output
// nobody reads and one whose reader is gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "output_forward.h"

namespace {

using outfwd::LineQueue;

std::vector<std::string> drain_all(LineQueue &q) {
    std::vector<std::string> out;
    LineQueue::Taken t;
    while (q.pop(t)) {
        if (t.dropped_before) out.push_back("gap " + std::to_string(t.dropped_before));
        out.push_back(t.line);
    }
    if (size_t n = q.take_dropped()) out.push_back("gap " + std::to_string(n));
    return out;
}

TEST(DropQueue, DropsWholeLinesBeyondTheBoundAndCountsTheGapWhereItWas) {
    LineQueue q(10);
    EXPECT_TRUE(q.push("aaaa\n", 5));
    EXPECT_TRUE(q.push("bbbb\n", 5));
    EXPECT_FALSE(q.push("c\n", 2));  // 12 > 10
    EXPECT_FALSE(q.push("dddd\n", 5));
    EXPECT_EQ(q.held_bytes(), 10u);
    LineQueue::Taken t;
    ASSERT_TRUE(q.pop(t));
    EXPECT_TRUE(q.push("eeee\n", 5));  // room again: carries the gap of two
    EXPECT_FALSE(q.push("f\n", 2));
    EXPECT_EQ(drain_all(q), (std::vector<std::string>{"bbbb\n", "gap 2", "eeee\n", "gap 1"}));
    EXPECT_EQ(q.take_dropped(), 0u);
}

TEST(DropQueue, ALineLongerThanTheBoundGoesOnlyWhenNothingWaits) {
    LineQueue q(4);
    EXPECT_TRUE(q.push("0123456789\n", 11));
    EXPECT_FALSE(q.push("x\n", 2));
    LineQueue::Taken t;
    ASSERT_TRUE(q.pop(t));
    EXPECT_EQ(t.line, "0123456789\n");
    EXPECT_EQ(q.take_dropped(), 1u);
}

std::vector<std::string> split(const std::vector<std::string> &chunks, size_t bound) {
    LineQueue q(bound);
    outfwd::LineSplitter s;
    for (const auto &c : chunks) s.feed(c.data(), c.size(), q);
    s.finish(q);
    return drain_all(q);
}

TEST(LineSplitter, CutsAtNewlinesAcrossWritesAndLongLinesInPieces) {
    EXPECT_EQ(split({"ab", "c\nde", "f\n\ng"}, 1000),
              (std::vector<std::string>{"abc\n", "def\n", "\n", "g"}));
    const std::string longest(outfwd::kMaxPiece + 3, 'x');
    EXPECT_EQ(split({longest + "\n"}, 3 * outfwd::kMaxPiece),
              (std::vector<std::string>{std::string(outfwd::kMaxPiece, 'x'), "xxx\n"}));
}

TEST(LineSplitter, TheRestOfALineWhosePieceWasDroppedIsDroppedTooAndCountedOnce) {
    const std::string piece(outfwd::kMaxPiece, 'p');
    // "a\n" fills the bound; the long line's first piece does not fit, so
    // neither does its tail, though the tail alone would.
    LineQueue q(outfwd::kMaxPiece);
    outfwd::LineSplitter s;
    const std::string head(outfwd::kMaxPiece - 10, 'a');
    s.feed((head + "\n").data(), head.size() + 1, q);
    const std::string text = piece + "t\nnext\n";
    s.feed(text.data(), text.size(), q);
    EXPECT_EQ(drain_all(q), (std::vector<std::string>{head + "\n", "gap 1", "next\n"}));
}

TEST(Batcher, TellsTheGapInPlaceAndCountsLinesThatCouldNotBeWritten) {
    LineQueue q(1000);
    q.push("one\n", 4);
    q.count_drop();
    q.count_drop();
    q.push("two\n", 4);
    outfwd::Batcher b;
    std::string batch;
    EXPECT_EQ(b.collect(q, batch), 2u);
    EXPECT_EQ(batch, "one\n" + outfwd::dropped_line(2) + "two\n");

    // The output failed: those two lines count as dropped, told first.
    b.written(batch, 2, false);
    q.push("three\n", 6);
    EXPECT_EQ(b.collect(q, batch), 1u);
    EXPECT_EQ(batch, outfwd::dropped_line(2) + "three\n");
    b.written(batch, 1, true);

    // A gap after a piece that had no newline starts on a line of its own.
    q.push("piece", 5);
    q.count_drop();
    EXPECT_EQ(b.collect(q, batch), 1u);
    EXPECT_EQ(batch, "piece\n" + outfwd::dropped_line(1));
    EXPECT_EQ(outfwd::dropped_line(7), "log back, 7 lines dropped meanwhile\n");
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    int release(int end) {
        int f = fd[end];
        fd[end] = -1;
        return f;
    }
    int fd[2] = {-1, -1};
};

// Writes `text` to `fd`, failing (not hanging) when it would block for 10 s.
bool write_within(int fd, const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, 10000) != 1) return false;
        ssize_t w = write(fd, text.data() + at, text.size() - at);
        if (w <= 0) return false;
        at += static_cast<size_t>(w);
    }
    return true;
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    return out;
}

constexpr int kLines = 20000;  // some 300 KiB: far past both pipes and the bound

std::string numbered_lines() {
    std::string text;
    for (int i = 0; i < kLines; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

TEST(Forwarder, AStalledOutputNeverHoldsTheWriterAndTheGapIsToldWhenItFlowsAgain) {
    Pipe in, out;
    int in_write = in.release(1);
    auto f = std::make_unique<outfwd::Forwarder>(in.release(0), out.release(1));
    ASSERT_TRUE(f->started());

    // Nobody reads the output: every write still goes through.
    ASSERT_TRUE(write_within(in_write, numbered_lines()));

    // The reader comes back; once all is out, one more line.
    std::string got;
    std::thread reader([&] { got = read_to_end(out.fd[0]); });
    ASSERT_TRUE(f->flush(10000));
    ASSERT_TRUE(write_within(in_write, "after\n"));
    close(in_write);
    f.reset();  // waits for the end of the input and writes what is left
    reader.join();

    // The lines in order; each gap told where it was, with the number of
    // lines missing there; "after" last.
    std::istringstream lines(got);
    int expected = 0, gaps = 0;
    std::string l, last;
    while (std::getline(lines, l)) {
        unsigned long n = 0;
        if (std::sscanf(l.c_str(), "log back, %lu lines dropped meanwhile", &n) == 1) {
            ++gaps;
            expected += static_cast<int>(n);
        } else if (l != "after") {
            ASSERT_EQ(l, "line " + std::to_string(expected));
            ++expected;
        }
        last = l;
    }
    EXPECT_EQ(expected, kLines);
    EXPECT_EQ(last, "after");
    EXPECT_GE(gaps, 1);
}

TEST(Forwarder, AnOutputWhoseReaderLeftIsDrainedAndDiscarded) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &before);
    Pipe in, out;
    close(out.release(0));
    int in_write = in.release(1);
    {
        outfwd::Forwarder f(in.release(0), out.release(1));
        ASSERT_TRUE(f.started());
        EXPECT_TRUE(write_within(in_write, numbered_lines()));
        EXPECT_TRUE(f.flush(10000));
        close(in_write);
    }
    sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
