// The station thread against a scripted fake driver, and start-up.
#include <pthread.h>

#include <thread>

#include "locks.h"
#include "station_test_support.h"

namespace station_test {
namespace {

using StationThread = StationTest;

// Runs the thread function on a thread of its own and waits (real time,
// bounded) until it has ended; it detaches itself.
void run_thread_to_end(bool expect_close) {
    // The thread is never joined; the caller learns it has ended only through the fake driver's
    // closed flag.
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, _nl_thread_main, nullptr), 0);
    FakeDriver &d = FakeDriver::get();
    // Pass false when the socket open fails, since that thread ends without ever closing, and
    // waiting for closed would run out the ten seconds.
    if (expect_close) {
        ASSERT_TRUE(d.wait_for([&] { return d.closed; }));
    }
}

// The cast to uint32_t keeps only the low 32 bits, so the thread id's bits that are shifted past
// bit 31 drop out of the port.
uint32_t expected_port(pthread_t t) {
    return static_cast<uint32_t>((static_cast<unsigned long>(t) << 16) |
                                 static_cast<unsigned long>(getpid()));
}

TEST_F(StationThread, RegistersAppliesScriptedEventsAndEndsOnReceiveFailure) {
    Event a, b, bye;
    b.mac[5] = 0x01;
    b.radio = 2;
    bye.type = sl::kEventLeave;
    bye.mac = a.mac;
    Bytes junk(100, 0xFF);
    // Delivered in this order, then the empty queue makes the receive fail and the thread ends.
    // The 0xFF junk must leave no record of its own.
    driver().messages = {event_message(a), junk, event_message(b), event_message(bye)};

    testing::internal::CaptureStdout();
    run_thread_to_end(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "-------------netlink error!-------------\n");

    // The send must match this buffer byte for byte, so every byte other than the two set here
    // must be zero.
    Bytes reg(sl::kRegistrationLen, 0);
    put<uint32_t>(reg, 0, 296);
    put<uint32_t>(reg, 12, driver().opened_port);
    EXPECT_EQ(driver().sent, reg);
    EXPECT_TRUE(driver().receive_failed);
    MutexLock lock(netlink_mutex);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);  // a joined and left before any report
    EXPECT_EQ(recs[0]->radioid, 2);
    // STAflag is reset to 0 in SetUp, so the 1 here comes from the scripted events.
    EXPECT_EQ(STAflag.load(), 1);
    // The file holds b's line alone: a's went with its leave.
    EXPECT_EQ(station_file(), "R:2 W:0 mac:00:1a:2b:3c:4d:01 ip:192.168.1.20\n");
}

TEST_F(StationThread, PortIsThreadIdShiftedOrProcessId) {
    // No messages are scripted, so the first receive fails and the thread closes. Waiting for
    // closed ensures opened_port has been set before it is compared.
    pthread_t t;
    testing::internal::CaptureStdout();
    ASSERT_EQ(pthread_create(&t, nullptr, _nl_thread_main, nullptr), 0);
    ASSERT_TRUE(driver().wait_for([&] { return driver().closed; }));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(driver().opened_port, expected_port(t));
}

TEST_F(StationThread, FailedRegistrationIsPrintedAndTheThreadListensOn) {
    driver().send_errno = ENOBUFS;
    // The single event still makes a record, which shows that receiving goes on after the send
    // fails.
    driver().messages = {event_message(Event{})};
    testing::internal::CaptureStdout();
    run_thread_to_end(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("get error sendmsg = ") + std::strerror(ENOBUFS) +
                  "\n-------------netlink error!-------------\n");
    MutexLock lock(netlink_mutex);
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(StationThread, PeerClosingEndsTheThread) {
    // A receive of 0 bytes: the fake answers an empty message.
    driver().messages = {Bytes{}};
    testing::internal::CaptureStdout();
    run_thread_to_end(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "-------------netlink error!-------------\n");
    // The zero-byte receive ends the thread before the queue runs dry, so the fake's failing
    // receive is never reached.
    EXPECT_FALSE(driver().receive_failed);
}

TEST_F(StationThread, SocketFailureLogsAndEnds) {
    driver().open_result = -1;
    run_thread_to_end(false);
    ASSERT_TRUE(driver().wait_for([&] { return driver().open_calls == 1; }));
    // The thread writes the log line on its own schedule, so this polls for up to about ten
    // seconds.
    for (int i = 0; i < 1000 && log_messages().back() != "netlink init error"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log_messages().back(), "netlink init error");
    EXPECT_TRUE(driver().sent.empty());
    EXPECT_FALSE(driver().closed);
}

TEST_F(StationThread, StartCreatesAnEmptyHeadAndStartsTheThread) {
    deliver(Event{});
    NLnode *head = NLhead;
    // With nothing queued, the started thread ends at its first receive.
    driver().messages = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(netlink_loop_start(), 0);
    ASSERT_TRUE(driver().wait_for([&] { return driver().closed; }));
    testing::internal::GetCapturedStdout();
    MutexLock lock(netlink_mutex);
    EXPECT_EQ(NLhead, head);  // a second start empties the list it had
    EXPECT_EQ(NLhead->next, nullptr);
    EXPECT_EQ(NLhead->type, 0u);
    EXPECT_EQ(driver().open_calls, 1);
    EXPECT_EQ(log_messages().back(), "initNLlist OK!");
}

}  // namespace
}  // namespace station_test
