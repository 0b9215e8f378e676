// Git that cannot be started: which failures pass, how often and how long the resolver asks
// again, and that the trouble is said once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "case_names.hpp"
#include "common/child_process.hpp"
#include "file_access/git_resolver.hpp"
#include "file_access/repository.hpp"
#include "file_access_fixtures.hpp"

namespace strimlet {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// One row of the table: `what` labels the row, `errnum` is the errno handed to
// git_start_failure_kind, and `kind` is the answer expected back.
struct StartErrorCase {
    std::string what;
    int errnum;
    GitRootAnswer::Kind kind;
};

// Holds no state of its own; each row of the table below runs the test once.
class GitStartFailure : public ::testing::TestWithParam<StartErrorCase> {};

// Per the table, ENOENT and EACCES give cannot_start. Shortages of descriptors, processes or
// memory give not_started instead, the kind the resolver asks again about (see ResolverRetries).
TEST_P(GitStartFailure, IsRememberedOnlyWhenGitIsNotThere) {
    EXPECT_EQ(git_start_failure_kind(GetParam().errnum), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GitStartFailure,
    ::testing::Values(StartErrorCase{"ENOENT", ENOENT, GitRootAnswer::Kind::cannot_start},
                      StartErrorCase{"EACCES", EACCES, GitRootAnswer::Kind::cannot_start},
                      StartErrorCase{"EMFILE", EMFILE, GitRootAnswer::Kind::not_started},
                      StartErrorCase{"ENFILE", ENFILE, GitRootAnswer::Kind::not_started},
                      StartErrorCase{"EAGAIN", EAGAIN, GitRootAnswer::Kind::not_started},
                      StartErrorCase{"ENOMEM", ENOMEM, GitRootAnswer::Kind::not_started}),
    CaseName{});

// The answer is nullopt for zero failures, a pause for failures 1 up to the list's size, and
// nullopt again once the list is used up. So a query gets one first attempt plus one more after
// each pause.
TEST(GitStartRetryPause, GrowsAndEndsAfterTheLastPause) {
    EXPECT_EQ(git_start_retry_pause(kGitStartPauses, 0), std::nullopt);
    std::chrono::milliseconds total{0};
    // Each pause must be longer than the one before it, and all of them are summed to check the
    // total bound.
    for (std::size_t failures = 1; failures <= kGitStartPauses.size(); ++failures) {
        const auto pause = git_start_retry_pause(kGitStartPauses, failures);
        ASSERT_TRUE(pause);
        if (failures > 1) {
            EXPECT_GT(*pause, *git_start_retry_pause(kGitStartPauses, failures - 1));
        }
        total += *pause;
    }
    // One failure past the last pause gives no pause: the resolver stops asking and hands back the
    // failure.
    EXPECT_EQ(git_start_retry_pause(kGitStartPauses, kGitStartPauses.size() + 1), std::nullopt);
    EXPECT_EQ(total, 3100ms);  // the bound README.md states
}

// failed() is true only for the first failure of a run. started() ends the run, so the next
// failure is said again.
TEST(GitStartNotice, SaysEachRunOfFailuresOnce) {
    GitStartNotice notice;
    EXPECT_TRUE(notice.failed());
    EXPECT_FALSE(notice.failed());
    EXPECT_FALSE(notice.failed());
    notice.started();
    EXPECT_TRUE(notice.failed());
}

// The real Git, started while this process has no descriptor left: a passing failure with the
// system's text, and a root again once the limit is back.
TEST(GitRootQuery, OutOfDescriptorsIsAPassingFailure) {
    // A minimal repository layout (objects, refs and a HEAD naming a branch), so the real Git
    // takes `dir` as the root of a working tree.
    TempDir dir;
    dir.mkdirs(".git/objects");
    dir.mkdirs(".git/refs");
    dir.write(".git/HEAD", "ref: refs/heads/main\n");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // With the soft limit at 3, only descriptors numbered 0 to 2 can be made, and those are
    // normally taken by the standard streams. So the pipe or the start of Git fails with EMFILE.
    low.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const GitRootAnswer starved = run_git_root_query(dir.root());
    // The limit is restored before anything is checked, so a failed ASSERT cannot leave the rest
    // of the run starved of descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(starved.kind, GitRootAnswer::Kind::not_started);
    // root_text carries the system's message for EMFILE.
    EXPECT_NE(starved.root_text.find("Too many open files"), std::string::npos)
        << starved.root_text;
    // The same folder, asked again with the limit back, gives a root: a not_started answer leaves
    // nothing behind.
    EXPECT_EQ(run_git_root_query(dir.root()).kind, GitRootAnswer::Kind::root);

    // The fourth argument receives the errno of a failed start. A program missing from the path
    // gives ENOENT, which the table maps to cannot_start.
    int start_error = 0;
    EXPECT_FALSE(run_child_capture({"strimlet-no-such-program"}, 5s, {}, &start_error));
    EXPECT_EQ(start_error, ENOENT);
}

// A spawner that fails to start `failures` times, then answers; the answers come back through
// the resolver's inbox as the loop would take them.
class ResolverRetries : public ::testing::Test {
  protected:
    // Guards attempts, failures and said, which the resolver's thread and the test both touch.
    std::mutex mutex;
    // Signalled on each attempt, so a test can wait until the resolver has tried a given number of
    // times.
    std::condition_variable changed;
    int attempts = 0;
    // Counts down once per attempt; while it is still positive, the attempt fails.
    int failures = 0;
    std::vector<std::string> said;
    Inbox inbox = make_inbox();  // its sender kept: receive_all waits for answers

    // The post-decrement means failures = 3 fails attempts 1 to 3, and attempt 4 answers with a
    // root equal to the folder asked about.
    GitRootQuery spawner() {
        return [this](const std::string& dir) {
            std::lock_guard<std::mutex> lock(mutex);
            ++attempts;
            changed.notify_all();
            if (failures-- > 0) {
                return GitRootAnswer{GitRootAnswer::Kind::not_started, "no process: EAGAIN"};
            }
            return GitRootAnswer{GitRootAnswer::Kind::root, dir};
        };
    }
    // Each line the retry would say is recorded under the lock, so the tests can count how often
    // the trouble was reported.
    GitStartRetry retry(std::vector<std::chrono::milliseconds> pauses) {
        return GitStartRetry{std::move(pauses), [this](const std::string& line) {
                                 std::lock_guard<std::mutex> lock(mutex);
                                 said.push_back(line);
                             }};
    }
    // Batches with no answers are dropped, and the first answer of the first batch that carries
    // one is returned. receive_all waits, since the fixture keeps the inbox's sender alive.
    GitFolderAnswer next_answer() {
        for (;;) {
            InboxBatch batch = inbox.receiver.receive_all();
            if (!batch.answers.empty()) return std::move(batch.answers.front());
        }
    }
};

// Three failures and four 1 ms pauses: attempts 1 to 3 fail, and the fourth, after the third
// pause, gives the root. The message states the sum of the pauses, 4 ms, to a tenth of a second,
// hence 0.0 s.
TEST_F(ResolverRetries, AsksAgainUntilGitStartsAndSaysItOnce) {
    failures = 3;
    GitResolver resolver(spawner(), inbox.receiver.poster(), 1, retry({1ms, 1ms, 1ms, 1ms}));
    // The folder 7 and stamp 2 given here must come back unchanged on the answer.
    resolver.ask(7, 2, "/work/tree");
    const GitFolderAnswer answer = next_answer();
    EXPECT_EQ(answer.folder, 7u);
    EXPECT_EQ(answer.stamp, 2u);
    EXPECT_EQ(answer.answer.kind, GitRootAnswer::Kind::root);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(attempts, 4);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "[strimlet] file.access: cannot start git for now (no process: EAGAIN); asking "
              "again for up to 0.0 s, then the files waiting for it count as outside any working "
              "tree\n");
}

// With two pauses each query makes three attempts (the first, then one after each pause) before
// answering not_started. Two queries make 6 attempts. No start succeeds in between, so the notice
// is never reset and says the trouble once.
TEST_F(ResolverRetries, GivesUpAfterTheLastPause) {
    failures = 100;
    GitResolver resolver(spawner(), inbox.receiver.poster(), 1, retry({1ms, 2ms}));
    resolver.ask(1, 0, "/work/tree");
    EXPECT_EQ(next_answer().answer.kind, GitRootAnswer::Kind::not_started);
    resolver.ask(2, 0, "/work/other");
    EXPECT_EQ(next_answer().answer.kind, GitRootAnswer::Kind::not_started);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(attempts, 6);
    EXPECT_EQ(said.size(), 1u);  // the trouble went on: not said again
}

// With a one-hour pause, leaving the scope destroys the resolver in the middle of that pause.
// attempts staying at 1 shows that no attempt follows the stop.
TEST_F(ResolverRetries, AStopCutsAPauseShort) {
    failures = 100;
    {
        GitResolver resolver(spawner(), inbox.receiver.poster(), 1, retry({1h}));
        resolver.ask(1, 0, "/work/tree");
        std::unique_lock<std::mutex> lock(mutex);
        // The stop is made only after the first failed attempt, so the resolver has gone on to its
        // pause.
        changed.wait(lock, [this] { return attempts == 1; });
    }  // ends within the test's time limit only when the pause is cut short
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace strimlet
