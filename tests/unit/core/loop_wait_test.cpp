// The main loop's waiting decisions: when the next step is due, which descriptors it sleeps on,
// and what a wake-up means; then the same plan given to poll(2) with real pipes and files.
#include "main/loop_wait.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "case_names.hpp"
#include "main/lifecycle.hpp"

namespace strimlet {
namespace {

const Instant kNow{5000, 250'000'000};

SourceWait polled() { return SourceWait{}; }
SourceWait notices(std::optional<std::int64_t> due_in_ms = std::nullopt) {
    SourceWait wait;
    wait.polled = false;
    wait.descriptors.push_back(WaitDescriptor{7, POLLIN});
    if (due_in_ms) wait.due = add_millis(kNow, *due_in_ms);
    return wait;
}

struct DueCase {
    const char* what;
    SourceWait source;
    std::int64_t read_ms_ago;
    std::uint64_t poll_ms;
    std::optional<std::int64_t> heartbeat_in_ms;
    std::optional<std::int64_t> due_in_ms;  // from now; absent: only a descriptor wakes
};

class NextStepDue : public ::testing::TestWithParam<DueCase> {};

TEST_P(NextStepDue, IsTheEarliestTimerThatApplies) {
    const DueCase& c = GetParam();
    const LoopTimers timers{kNow, add_millis(kNow, -c.read_ms_ago), c.poll_ms, c.heartbeat_in_ms};
    const std::optional<Instant> due = next_step_due(c.source, timers);
    ASSERT_EQ(due.has_value(), c.due_in_ms.has_value());
    if (due) {
        EXPECT_EQ(millis_between(kNow, *due), *c.due_in_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Timers, NextStepDue,
    ::testing::Values(
        DueCase{"a source with notices and nothing else sleeps for ever", notices(), 0, 250,
                std::nullopt, std::nullopt},
        DueCase{"a source with notices ignores the poll period", notices(), 10'000, 250,
                std::nullopt, std::nullopt},
        DueCase{"a polled source is read a period after its last read", polled(), 100, 250,
                std::nullopt, 150},
        DueCase{"a polled source read longer ago than a period is due now", polled(), 400, 250,
                std::nullopt, -150},
        DueCase{"a period of 0 runs steps back to back", polled(), 0, 0, std::nullopt, 0},
        DueCase{"a huge period waits long without wrapping", polled(), 0, UINT64_MAX, std::nullopt,
                1'000'000'000'000},
        DueCase{"the source's own due time", notices(3000), 0, 250, std::nullopt, 3000},
        DueCase{"the source's due time before the period",
                [] {
                    SourceWait w = polled();
                    w.due = add_millis(kNow, 40);
                    return w;
                }(),
                0, 250, std::nullopt, 40},
        DueCase{"the heartbeat before the source's due time", notices(3000), 0, 250, 1200, 1200},
        DueCase{"the heartbeat after the period", polled(), 0, 250, 1200, 250},
        DueCase{"a heartbeat already late is due now, not in the past", notices(), 0, 250, -5000,
                0}),
    CaseName{});

struct WakeCase {
    const char* what;
    short stop_revents;
    short output_revents;
    short source_revents;
    std::int64_t due_in_ms;  // when the step is due, from the moment the loop woke
    LoopWake expected;
};

class LoopWakes : public ::testing::TestWithParam<WakeCase> {};

TEST_P(LoopWakes, SayWhatToDo) {
    const WakeCase& c = GetParam();
    SourceWait source = notices(c.due_in_ms);
    LoopWaitPlan plan = plan_loop_wait(source, LoopTimers{kNow, kNow, 250, std::nullopt}, 3, 1);
    ASSERT_EQ(plan.fds.size(), 3u);
    plan.fds[0].revents = c.stop_revents;
    plan.fds[1].revents = c.output_revents;
    plan.fds[2].revents = c.source_revents;
    const LoopWake wake = read_loop_wake(plan, kNow);
    EXPECT_EQ(wake.stop, c.expected.stop);
    EXPECT_EQ(wake.output_gone, c.expected.output_gone);
    EXPECT_EQ(wake.step, c.expected.step);
    EXPECT_EQ(wake.source_fired, c.expected.source_fired);
}

INSTANTIATE_TEST_SUITE_P(
    Wakes, LoopWakes,
    ::testing::Values(WakeCase{"nothing fired and nothing due", 0, 0, 0, 10, {false, false, false}},
                      WakeCase{"the source fired", 0, 0, POLLIN, 10, {false, false, true, true}},
                      WakeCase{"a closed source descriptor still steps, so the source sees it",
                               0,
                               0,
                               POLLHUP,
                               10,
                               {false, false, true, true}},
                      WakeCase{"the due time came", 0, 0, 0, 0, {false, false, true}},
                      WakeCase{"a stop", POLLIN, 0, 0, 10, {true, false, false}},
                      WakeCase{"the host stopped reading", 0, POLLERR, 0, 10, {false, true, false}},
                      WakeCase{"standard output hung up", 0, POLLHUP, 0, 10, {false, true, false}}),
    CaseName{});

TEST(LoopWaitPlan, AnUnwatchedOutputNeverCountsAndADueTimeGivesAPollTimeout) {
    LoopWaitPlan plan =
        plan_loop_wait(notices(1500), LoopTimers{kNow, kNow, 250, std::nullopt}, 3, -1);
    plan.fds[1].revents = POLLHUP;  // poll skips a -1 descriptor; a stale value must not count
    EXPECT_FALSE(read_loop_wake(plan, kNow).output_gone);
    EXPECT_EQ(loop_wait_timeout(plan, kNow), 1500);
    EXPECT_EQ(loop_wait_timeout(plan, add_millis(kNow, 2000)), 0);
    const LoopWaitPlan forever =
        plan_loop_wait(notices(), LoopTimers{kNow, kNow, 250, std::nullopt}, 3, -1);
    EXPECT_EQ(loop_wait_timeout(forever, kNow), -1);
}

// The plan as the loop gives it to poll(2): standard output as a regular file or /dev/null
// never wakes it (it would otherwise spin), a pipe whose reader is gone does, and a stop asked
// for on another thread ends a wait that had no end.
int wait_once(LoopWaitPlan& plan, int timeout_ms) {
    int ready;
    while ((ready = ::poll(plan.fds.data(), static_cast<nfds_t>(plan.fds.size()), timeout_ms)) <
               0 &&
           errno == EINTR) {
    }
    return ready;
}

TEST(LoopWaitPoll, AFileOrDevNullAsOutputDoesNotWakeTheLoop) {
    StopLatch latch;
    const Result<int> stop_fd = latch.wake_descriptor();
    ASSERT_TRUE(stop_fd.ok()) << stop_fd.error().text;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    for (int output : {::fileno(file), null_fd}) {
        LoopWaitPlan plan =
            plan_loop_wait(SourceWait{.polled = false, .descriptors = {}, .due = {}},
                           LoopTimers{kNow, kNow, 250, std::nullopt}, *stop_fd, output);
        EXPECT_EQ(wait_once(plan, 0), 0) << "output descriptor " << output;
        EXPECT_FALSE(read_loop_wake(plan, kNow).output_gone);
    }
    ::close(null_fd);
    std::fclose(file);
}

TEST(LoopWaitPoll, AnOutputPipeWithoutReaderWakesTheLoopAtOnce) {
    StopLatch latch;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    LoopWaitPlan plan = plan_loop_wait(SourceWait{.polled = false, .descriptors = {}, .due = {}},
                                       LoopTimers{kNow, kNow, 250, std::nullopt},
                                       *latch.wake_descriptor(), ends[1]);
    EXPECT_EQ(wait_once(plan, -1), 1);
    const LoopWake wake = read_loop_wake(plan, kNow);
    EXPECT_TRUE(wake.output_gone);
    EXPECT_FALSE(wake.stop);
    EXPECT_FALSE(wake.step);
    ::close(ends[1]);
}

TEST(LoopWaitPoll, AStopFromAnotherThreadEndsAWaitWithoutEnd) {
    StopLatch latch;
    LoopWaitPlan plan =
        plan_loop_wait(SourceWait{.polled = false, .descriptors = {}, .due = {}},
                       LoopTimers{kNow, kNow, 250, std::nullopt}, *latch.wake_descriptor(), -1);
    std::thread asker([&latch] { latch.request(StopRequest{StopRequest::Cause::signal, 15}); });
    EXPECT_EQ(wait_once(plan, -1), 1);
    asker.join();
    EXPECT_TRUE(read_loop_wake(plan, kNow).stop);
    // It stays readable: a later wait of the same run does not sleep either.
    LoopWaitPlan again =
        plan_loop_wait(SourceWait{.polled = false, .descriptors = {}, .due = {}},
                       LoopTimers{kNow, kNow, 250, std::nullopt}, *latch.wake_descriptor(), -1);
    EXPECT_EQ(wait_once(again, -1), 1);
}

}  // namespace
}  // namespace strimlet
