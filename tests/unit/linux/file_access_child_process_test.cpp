#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/child_process.hpp"
#include "file_access_fixtures.hpp"

// Every pipe(2) this program makes is counted here. A pipe made that way has no close-on-exec
// flag until a second call sets it, and a child that another thread starts in between
// inherits it. (Not under ThreadSanitizer, which must see pipes made through its own wrapper.)
#ifndef __SANITIZE_THREAD__
static std::atomic<int> plain_pipes{0};
extern "C" int pipe(int fds[2]) {
    ++plain_pipes;
    return static_cast<int>(::syscall(SYS_pipe2, fds, 0));
}
#endif

namespace strimlet {
namespace {

using namespace std::chrono_literals;

ChildRun run_ok(const std::vector<std::string>& argv, std::chrono::milliseconds deadline = 20s) {
    auto run = run_child_capture(argv, deadline);
    EXPECT_TRUE(run) << (run ? "" : run.error().text);
    return run ? *run : ChildRun{};
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcess, CapturesStandardOutputOnlyAndTheExitStatus) {
    const auto run = run_ok({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(run.end, ChildRun::End::exited);
    EXPECT_EQ(run.exit_status, 3);
    EXPECT_EQ(run.output, "out\n");
    EXPECT_FALSE(run.succeeded());
}

TEST(ChildProcess, PassesArgumentsWithoutAShell) {
    const auto run = run_ok({"printf", "%s|", "a b", "$HOME", "; echo no"});
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(run.output, "a b|$HOME|; echo no|");
}

TEST(ChildProcess, GivesTheChildAnEmptyStandardInput) {
    // cat would wait for ever on an inherited terminal or pipe.
    const auto run = run_ok({"cat"}, 10s);
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(run.output, "");
}

TEST(ChildProcess, ReadsOutputLargerThanThePipe) {
    const auto run = run_ok({"head", "-c", "300000", "/dev/zero"});
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(run.output.size(), 300000u);
}

TEST(ChildProcess, ReportsAnEndBySignal) {
    const auto run = run_ok({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(run.end, ChildRun::End::signalled);
    EXPECT_EQ(run.exit_status, SIGTERM);
}

TEST(ChildProcess, FailsToStartAProgramThatIsNotOnThePath) {
    const auto run = run_child_capture({"strimlet-no-such-program"}, 5s);
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().text.find("strimlet-no-such-program"), std::string::npos);
}

TEST(ChildProcess, KillsAndReapsAChildPastItsDeadlineWithWhatItStarted) {
    // The child prints its own pid and that of a grandchild that holds the pipe, then hangs.
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_ok({"sh", "-c", "sleep 600 & echo $$ $!; wait"}, 300ms);
    EXPECT_EQ(run.end, ChildRun::End::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const auto space = run.output.find(' ');
    ASSERT_NE(space, std::string::npos) << run.output;
    const pid_t child = std::stoi(run.output.substr(0, space));
    const pid_t grandchild = std::stoi(run.output.substr(space + 1));
    // Reaped: not even a zombie is left of the child.
    EXPECT_TRUE(process_gone(child));
    // The grandchild was killed with its group; whoever adopted it reaps it.
    EXPECT_TRUE(testing::wait_for([&] { return process_gone(grandchild); }));
}

TEST(ChildProcess, DoesNotWaitForAGrandchildThatKeepsThePipeOpen) {
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_ok({"sh", "-c", "sleep 600 & echo $!"}, 20s);
    EXPECT_TRUE(run.succeeded());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(run.output.empty());
    ::kill(std::stoi(run.output), SIGKILL);
}

TEST(ChildProcess, MakesItsPipeClosedOnExecFromTheStart) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "pipe(2) is not counted under ThreadSanitizer";
#else
    const int before = plain_pipes.load();
    EXPECT_TRUE(run_ok({"true"}).succeeded());
    EXPECT_EQ(plain_pipes.load(), before) << "the pipe was made without close-on-exec";
#endif
}

TEST(ChildProcess, LeavesOutTheVariablesItIsToldTo) {
    ::setenv("STRIMLET_TEST_DROPPED", "1", 1);
    ::setenv("STRIMLET_TEST_KEPT", "2", 1);
    const auto run = run_child_capture(
        {"sh", "-c", "echo ${STRIMLET_TEST_DROPPED-unset} ${STRIMLET_TEST_KEPT-unset}"}, 20s,
        {"STRIMLET_TEST_DROPPED"});
    ::unsetenv("STRIMLET_TEST_DROPPED");
    ::unsetenv("STRIMLET_TEST_KEPT");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "unset 2\n");
}

}  // namespace
}  // namespace strimlet
