#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "case_names.hpp"
#include "fakes.hpp"
#include "file_access/paths.hpp"
#include "file_access/watcher_thread.hpp"
#include "file_access_fixtures.hpp"

namespace strimlet {
namespace {

using testing::FakeClock;
using testing::MemoryOutput;
using testing::TempDir;

// A scripted watcher: the test delivers results through it, as the platform thread would.
struct ScriptedWatcher {
    FileWatcher::Delivery deliver;
    std::vector<std::string> added;
    std::optional<std::string> refuse;  // a root whose watch fails
    bool discarded = false;
    bool close_on_add = false;  // the delivery goes away while a root is added
};

class ScriptedWatcherHandle final : public FileWatcher {
  public:
    explicit ScriptedWatcherHandle(ScriptedWatcher& s) : s_(s) {}
    ~ScriptedWatcherHandle() override {
        s_.discarded = true;
        s_.deliver = nullptr;
    }
    Result<void> add_recursive(const std::string& root) override {
        s_.added.push_back(root);
        if (s_.close_on_add) s_.deliver = nullptr;
        if (s_.refuse == root) return Error{"cannot watch " + root + ": refused"};
        return {};
    }

  private:
    ScriptedWatcher& s_;
};

class FileAccessLoopTest : public ::testing::Test {
  protected:
    TempDir dir;
    // The temporary folder holds a working tree: Git is asked about the folders in it.
    std::string git_dir = dir.mkdirs(".git");
    MemoryOutput out;
    FakeClock clock{Instant{1'741'183'629, 42'000'000}};
    ScriptedWatcher watcher;
    std::vector<std::string> diagnostics;
    // Written on the resolver's threads; read once the loop has taken their answers.
    std::map<std::string, int> asked;  // query folder -> Git runs
    std::atomic<bool> resolver_throws{false};
    // Git cannot be started this many more times, failing as `start_failure` says.
    std::atomic<int> start_failures{0};
    GitRootAnswer::Kind start_failure = GitRootAnswer::Kind::not_started;
    // A Git that answers about `gate_dir` as the tree was when asked, then waits for open_gate().
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    std::optional<std::string> gate_dir;
    bool gate_open = false;
    bool gate_reached = false;

    void open_gate() {
        {
            std::lock_guard<std::mutex> lock(gate_mutex);
            gate_open = true;
        }
        gate_cv.notify_all();
    }
    void wait_until_gate_reached() {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate_cv.wait(lock, [this] { return gate_reached; });
    }
    void TearDown() override { open_gate(); }
    FileAccessRuntime runtime{"dev_1", "ws", std::string("sess"), "dc-001-v1", 250, 3, {}};
    std::shared_ptr<FileAccessStop> stop = std::make_shared<FileAccessStop>();
    // A stop whose Git deadline is `ms` milliseconds away.
    void request_stop(int ms) {
        stop->request(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
    }

    FileAccessSeams seams() {
        FileAccessSeams s;
        s.make_watcher =
            [this](FileWatcher::Delivery deliver) -> Result<std::unique_ptr<FileWatcher>> {
            watcher.deliver = std::move(deliver);
            return std::unique_ptr<FileWatcher>(new ScriptedWatcherHandle(watcher));
        };
        // Like Git: the nearest folder at or above the query folder that holds a `.git`.
        s.git_root = [this](const std::string& query_dir) {
            if (resolver_throws) throw std::runtime_error("resolver failed");
            {
                std::lock_guard<std::mutex> lock(gate_mutex);
                ++asked[query_dir];
            }
            if (start_failures.fetch_sub(1) > 0) {
                return GitRootAnswer{start_failure, "cannot start git: Too many open files"};
            }
            GitRootAnswer answer{GitRootAnswer::Kind::no_answer, ""};
            for (std::optional<std::string> d = query_dir; d; d = parent_directory(*d)) {
                struct stat st {};
                if (::lstat((*d + "/.git").c_str(), &st) == 0) {
                    answer = GitRootAnswer{GitRootAnswer::Kind::root, *d};
                    break;
                }
            }
            std::unique_lock<std::mutex> lock(gate_mutex);
            if (gate_dir == query_dir && !gate_open) {
                gate_reached = true;
                gate_cv.notify_all();
                gate_cv.wait(lock, [this] { return gate_open; });
            }
            return answer;
        };
        s.git_start_retry.pauses = {std::chrono::milliseconds{1}, std::chrono::milliseconds{1},
                                    std::chrono::milliseconds{1}};
        s.wall = &clock;
        s.diagnose = [this](const std::string& line) { diagnostics.push_back(line); };
        s.stop = stop;
        return s;
    }

    std::string path_of_last_line() { return out.events().back()["payload"]["data"]["path"]; }
    bool last_line_in_project() { return out.events().back()["payload"]["data"]["in_project"]; }

    std::unique_ptr<FileAccessLoop> start(std::vector<std::string> roots) {
        auto loop = FileAccessLoop::start(std::move(roots), runtime, out.output, seams());
        EXPECT_TRUE(loop) << (loop ? "" : loop.error().text);
        return loop ? std::move(*loop) : nullptr;
    }

    // Delivers one result, lets the loop take exactly that one, then the Git answers it waits
    // for.
    void feed(FileAccessLoop& loop, WatchResult result) {
        watcher.deliver(std::move(result));
        ASSERT_EQ(loop.step(), FileAccessLoop::Step::handled);
        settle(loop);
    }
    void settle(FileAccessLoop& loop) {
        while (loop.held_back() > 0) ASSERT_EQ(loop.step(), FileAccessLoop::Step::handled);
    }
    std::vector<std::string> paths_of_lines() {
        std::vector<std::string> paths;
        for (const auto& e : out.events()) paths.push_back(e["payload"]["data"]["path"]);
        return paths;
    }

    std::vector<std::string> event_types() {
        std::vector<std::string> types;
        for (const auto& e : out.events()) types.push_back(e["payload"]["data"]["event_type"]);
        return types;
    }
};

TEST_F(FileAccessLoopTest, WritesTheWholeLineForAKeptEvent) {
    auto loop = start({dir.root()});
    const std::string file = dir.write("notes.md");
    feed(*loop, WatchEvent::modified(ModifyKind::data_change, file));
    ASSERT_EQ(out.sink->lines().size(), 1u);
    EXPECT_EQ(
        out.sink->lines()[0],
        R"({"envelope_version":"2.0.0","provider":"halvane-sidecar","resource":"device/dev_1/workspace/ws/capture",)"
        R"("event_type":"custom","severity":"info","timestamp":"2025-03-05T14:07:09.042Z","payload":)"
        R"({"consent_revision":"dc-001-v1","consent_tier":3,"data":{"event_type":"modify","extension":"md",)"
        R"("in_project":true,"path":"notes.md","repo_id":")" +
            repository_id(dir.root()) +
            R"(",)"
            R"("timestamp":"2025-03-05T14:07:09.042Z"},"device_id":"dev_1","kind":"file.access",)"
            R"("observation_version":"1.0.0","sampling":{"interval_ms":250,"policy":"fsevents"},)"
            R"("session_id":"sess","workspace_id":"ws"}})"
            "\n");
    EXPECT_TRUE(diagnostics.empty());
}

TEST_F(FileAccessLoopTest, LeavesOutAnAbsentSession) {
    runtime.session_id.reset();
    auto loop = start({dir.root()});
    feed(*loop, WatchEvent::created(ItemKind::file, dir.write("a.txt")));
    ASSERT_EQ(out.events().size(), 1u);
    EXPECT_FALSE(out.events()[0]["payload"].contains("session_id"));
}

TEST_F(FileAccessLoopTest, ReportsEachChangeOfAFileAndResolvesItOnce) {
    auto loop = start({dir.root()});
    const std::string file = dir.write("a.txt");
    const std::string gone = dir.path("gone.txt");  // already removed: still reported
    feed(*loop, WatchEvent::created(ItemKind::file, file));
    for (int i = 0; i < 10; ++i) feed(*loop, WatchEvent::modified(ModifyKind::data_change, file));
    feed(*loop, WatchEvent::modified(ModifyKind::metadata_change, dir.root() + "//a.txt"));
    feed(*loop, WatchEvent::renamed(RenameMode::from, {gone}));
    feed(*loop, WatchEvent::renamed(RenameMode::both, {gone, file}));
    feed(*loop, WatchEvent::removed(ItemKind::file, gone));
    std::vector<std::string> expected{"open"};
    expected.insert(expected.end(), 11, "modify");
    expected.insert(expected.end(), {"rename", "rename", "delete"});
    EXPECT_EQ(event_types(), expected);
    // A doubled separator names the same file; a rename with both names is about the new one.
    // Both files lie in one folder: one Git run.
    EXPECT_EQ(asked, (std::map<std::string, int>{{dir.root(), 1}}));
    // The name that went away is not kept.
    EXPECT_EQ(loop->cached_paths(), 1u);
}

TEST_F(FileAccessLoopTest, WritesABurstInOneGoWithoutWaitingForGit) {
    auto loop = start({dir.root()});
    const std::string a = dir.write("a.txt");
    dir.mkdirs("sub");
    const std::string b = dir.write("sub/b.txt");  // another folder: another Git run
    feed(*loop, WatchEvent::created(ItemKind::file, a));
    const std::size_t writes_before = out.sink->writes();
    // Everything waiting is taken in one step: a's three lines go out in one write while b
    // waits for its folder's answer, and b's three lines follow in one more write.
    for (int i = 0; i < 3; ++i) watcher.deliver(WatchEvent::modified(ModifyKind::data_change, b));
    for (int i = 0; i < 3; ++i) watcher.deliver(WatchEvent::modified(ModifyKind::data_change, a));
    ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
    EXPECT_EQ(out.sink->lines().size(), 4u);
    EXPECT_EQ(out.sink->writes() - writes_before, 1u);
    settle(*loop);
    EXPECT_EQ(paths_of_lines(), (std::vector<std::string>{"a.txt", "a.txt", "a.txt", "a.txt",
                                                          "sub/b.txt", "sub/b.txt", "sub/b.txt"}));
    EXPECT_EQ(out.sink->writes() - writes_before, 2u);
}

// The fault this guards against: a line about a file whose answer is known waiting behind a
// Git run for another folder (a hung Git held every later line for its whole deadline). The
// changes of the waiting path keep their order.
TEST_F(FileAccessLoopTest, AKnownPathIsReportedWhileGitIsAskedAboutAnotherFolder) {
    auto loop = start({dir.root()});
    const std::string a = dir.write("a.txt");
    feed(*loop, WatchEvent::created(ItemKind::file, a));
    const std::string slow = dir.mkdirs("slow");
    gate_dir = slow;
    const std::string x = dir.write("slow/x.txt");
    watcher.deliver(WatchEvent::created(ItemKind::file, x));
    watcher.deliver(WatchEvent::file_written(x));
    ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
    wait_until_gate_reached();
    watcher.deliver(WatchEvent::file_written(a));
    watcher.deliver(WatchEvent::modified(ModifyKind::metadata_change, x));
    ASSERT_EQ(::unlink(x.c_str()), 0);
    watcher.deliver(WatchEvent::removed(ItemKind::file, x));
    ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
    EXPECT_EQ(event_types(), (std::vector<std::string>{"open", "modify"}));
    EXPECT_EQ(loop->held_back(), 4u);
    open_gate();
    settle(*loop);
    EXPECT_EQ(paths_of_lines(),
              (std::vector<std::string>{"a.txt", "a.txt", "slow/x.txt", "slow/x.txt", "slow/x.txt",
                                        "slow/x.txt"}));
    EXPECT_EQ(event_types(),
              (std::vector<std::string>{"open", "modify", "open", "modify", "modify", "delete"}));
    EXPECT_EQ(asked[slow], 1);
}

// The fault this guards against: a later change of a path whose earlier change waits for Git
// going out first because its own answer needs no Git any more (the tree went away meanwhile).
TEST_F(FileAccessLoopTest, ALaterChangeWaitsBehindTheHeldChangesOfItsPath) {
    auto loop = start({dir.root()});
    const std::string slow = dir.mkdirs("slow");
    gate_dir = slow;
    const std::string x = dir.write("slow/x.txt");
    watcher.deliver(WatchEvent::created(ItemKind::file, x));
    ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
    wait_until_gate_reached();
    // No `.git` is left anywhere: x's next change is answered without Git.
    ASSERT_EQ(::rmdir(git_dir.c_str()), 0);
    watcher.deliver(WatchEvent::removed(ItemKind::folder, git_dir));
    watcher.deliver(WatchEvent::file_written(x));
    ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
    EXPECT_TRUE(out.sink->lines().empty());
    EXPECT_EQ(loop->held_back(), 2u);
    open_gate();
    settle(*loop);
    EXPECT_EQ(event_types(), (std::vector<std::string>{"open", "modify"}));
    EXPECT_FALSE(last_line_in_project());  // the answer Git gave about the old tree was dropped
}

// An answer Git gave before a `.git` entry appeared in its folder is not kept: the folder is
// asked again and the waiting change reported in the new tree.
TEST_F(FileAccessLoopTest, AnAnswerOutWhenAGitEntryAppearsIsAskedAgain) {
    auto loop = start({dir.root()});
    const std::string plan = dir.mkdirs("plan");
    gate_dir = plan;
    const std::string notes = dir.write("plan/notes.txt");
    watcher.deliver(WatchEvent::created(ItemKind::file, notes));
    ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
    wait_until_gate_reached();  // Git has answered about the tree without plan/.git
    watcher.deliver(WatchEvent::created(ItemKind::folder, dir.mkdirs("plan/.git")));
    ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
    open_gate();
    settle(*loop);
    EXPECT_EQ(paths_of_lines(), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(out.events().back()["payload"]["data"]["repo_id"], repository_id(plan));
    EXPECT_EQ(asked[plan], 2);
}

TEST_F(FileAccessLoopTest, ReportsEachLineOfABurstThatCouldNotBeWritten) {
    auto loop = start({dir.root()});
    const std::string file = dir.write("a.txt");
    feed(*loop, WatchEvent::created(ItemKind::file, file));
    out.sink->fail_with("Broken pipe (os error 32)");
    for (int i = 0; i < 4; ++i)
        watcher.deliver(WatchEvent::modified(ModifyKind::data_change, file));
    watcher.deliver(WatchError{"events were lost"});
    watcher.deliver(WatchEvent::modified(ModifyKind::data_change, file));
    ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
    std::vector<std::string> expected(4,
                                      "[strimlet] file.access emit: Broken pipe (os error 32)\n");
    expected.push_back("[strimlet] watch: events were lost\n");
    expected.push_back("[strimlet] file.access emit: Broken pipe (os error 32)\n");
    EXPECT_EQ(diagnostics, expected);
}

TEST_F(FileAccessLoopTest, DropsEventsThatAreNotAboutAFile) {
    auto loop = start({dir.root()});
    const std::string sub = dir.mkdirs("sub");
    const std::string file = dir.write("a.txt");
    feed(*loop, WatchEvent::created(ItemKind::folder, sub));
    feed(*loop, WatchEvent::created(ItemKind::other, file));
    feed(*loop, WatchEvent::modified(ModifyKind::unspecified, file));
    feed(*loop, WatchEvent::of_kind(WatchKind::access, file));
    feed(*loop, WatchEvent::renamed(RenameMode::to, {}));
    feed(*loop, WatchEvent::modified(ModifyKind::metadata_change, sub));  // a directory right now
    feed(*loop, WatchEvent::modified(ModifyKind::data_change, "/"));
    feed(*loop, WatchEvent::modified(ModifyKind::data_change, sub + "/.."));
    EXPECT_TRUE(out.sink->lines().empty());
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(diagnostics.empty());
}

// A write the platform saw land in a file is reported without a second look at the path,
// even when a directory has taken the name since; any other change naming a directory is not.
TEST_F(FileAccessLoopTest, TakesThePlatformsWordThatAWriteLandedInAFile) {
    auto loop = start({dir.root()});
    const std::string sub = dir.mkdirs("sub");
    feed(*loop, WatchEvent::modified(ModifyKind::data_change, sub));
    EXPECT_TRUE(out.sink->lines().empty());
    feed(*loop, WatchEvent::file_written(sub));
    EXPECT_EQ(event_types(), std::vector<std::string>{"modify"});
}

TEST_F(FileAccessLoopTest, ReportsWatcherErrorsAndGoesOn) {
    auto loop = start({dir.root()});
    feed(*loop, WatchError{"events were lost in \xff"});
    feed(*loop, WatchEvent::created(ItemKind::file, dir.write("a.txt")));
    EXPECT_EQ(diagnostics,
              std::vector<std::string>{"[strimlet] watch: events were lost in \xef\xbf\xbd\n"});
    EXPECT_EQ(event_types(), std::vector<std::string>{"open"});
}

TEST_F(FileAccessLoopTest, LosesTheLineButKeepsTheResolutionWhenWritingFails) {
    auto loop = start({dir.root()});
    const std::string file = dir.write("a.txt");
    out.sink->fail_with("No space left on device (os error 28)");
    feed(*loop, WatchEvent::created(ItemKind::file, file));
    feed(*loop, WatchEvent::modified(ModifyKind::data_change, file));
    EXPECT_EQ(diagnostics,
              std::vector<std::string>(
                  2, "[strimlet] file.access emit: No space left on device (os error 28)\n"));
    EXPECT_EQ(asked[dir.root()], 1);
}

TEST_F(FileAccessLoopTest, ReportsEveryEventWhileTheOutputLockIsPoisoned) {
    try {
        auto guard = out.output->lock();
        throw std::runtime_error("a writer failed");
    } catch (const std::runtime_error&) {
    }
    auto loop = start({dir.root()});
    feed(*loop, WatchEvent::created(ItemKind::file, dir.write("a.txt")));
    feed(*loop, WatchEvent::created(ItemKind::file, dir.write("b.txt")));
    EXPECT_EQ(diagnostics,
              std::vector<std::string>(
                  2, "[strimlet] file.access emit: poisoned lock: another task failed inside\n"));
    EXPECT_TRUE(out.sink->lines().empty());
}

TEST_F(FileAccessLoopTest, DropsEventsOnceAFailureLeftTheCacheLockPoisoned) {
    auto loop = start({dir.root()});
    resolver_throws = true;
    watcher.deliver(WatchEvent::created(ItemKind::file, dir.write("a.txt")));
    ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
    // The query fails on the resolver's thread; the failure comes out with its answer.
    EXPECT_THROW(settle(*loop), std::runtime_error);
    EXPECT_EQ(loop->held_back(), 0u);
    resolver_throws = false;
    feed(*loop, WatchEvent::created(ItemKind::file, dir.write("b.txt")));
    EXPECT_TRUE(out.sink->lines().empty());
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(diagnostics.empty());
}

TEST_F(FileAccessLoopTest, SkipsRootsThatDoNotExistAndAddsTheRestInOrder) {
    const std::string b = dir.mkdirs("b");
    const std::string a = dir.mkdirs("a");
    const std::string link = dir.path("link");
    ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    auto loop = start({b, dir.path("missing"), link, a});
    EXPECT_EQ(watcher.added, (std::vector<std::string>{b, link, a}));
    EXPECT_TRUE(diagnostics.empty());
}

TEST_F(FileAccessLoopTest, StartFailsWhenARootCannotBeWatchedAndKeepsNothingWatched) {
    const std::string a = dir.mkdirs("a");
    const std::string b = dir.mkdirs("b");
    watcher.refuse = b;
    auto loop = FileAccessLoop::start({a, b}, runtime, out.output, seams());
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().text, "cannot watch " + b + ": refused");
    EXPECT_TRUE(watcher.discarded);
}

TEST_F(FileAccessLoopTest, ThreadBodyReportsAStartFailure) {
    auto s = seams();
    s.make_watcher = [](FileWatcher::Delivery) -> Result<std::unique_ptr<FileWatcher>> {
        return Error{"cannot start watching files: too many"};
    };
    file_access_thread_body({dir.root()}, runtime, out.output, s);
    EXPECT_EQ(diagnostics,
              std::vector<std::string>{
                  "[strimlet] file.access watcher: cannot start watching files: too many\n"});
}

TEST_F(FileAccessLoopTest, EndsQuietlyWhenTheChannelCloses) {
    watcher.close_on_add = true;
    const auto ran = run_file_access_watcher({dir.root()}, runtime, out.output, seams());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(watcher.discarded);
    EXPECT_TRUE(diagnostics.empty());
}

// A working tree made or removed around a file changes its next line; between such changes
// the answer is kept, and Git asked once per folder.
TEST_F(FileAccessLoopTest, AnswersFollowTheWorkingTree) {
    auto loop = start({dir.root()});
    dir.mkdirs("plan");
    const std::string notes = dir.write("plan/notes.txt");
    feed(*loop, WatchEvent::created(ItemKind::file, notes));
    EXPECT_EQ(path_of_last_line(), "plan/notes.txt");

    const std::string inner = dir.mkdirs("plan/.git");
    feed(*loop, WatchEvent::created(ItemKind::folder, inner));
    feed(*loop, WatchEvent::file_written(notes));
    EXPECT_EQ(path_of_last_line(), "notes.txt");
    EXPECT_EQ(out.events().back()["payload"]["data"]["repo_id"], repository_id(dir.path("plan")));

    ::rmdir(inner.c_str());
    feed(*loop, WatchEvent::removed(ItemKind::folder, inner));
    feed(*loop, WatchEvent::file_written(notes));
    EXPECT_EQ(path_of_last_line(), "plan/notes.txt");
    // The outer tree, made and gone, as the watcher of the folders above a root tells it.
    ::rmdir(git_dir.c_str());
    feed(*loop, WatchEvent::of_kind(WatchKind::other, git_dir));
    feed(*loop, WatchEvent::file_written(notes));
    EXPECT_FALSE(last_line_in_project());
    // Each change asked Git again about the one folder, and only then.
    EXPECT_EQ(asked, (std::map<std::string, int>{{dir.path("plan"), 3}}));
}

// A `git init` still writing when the file is first seen: what it writes into `.git` later
// asks again.
TEST_F(FileAccessLoopTest, EntriesMadeInsideAGitFolderAskAgain) {
    auto loop = start({dir.root()});
    dir.mkdirs("inner");
    const std::string file = dir.write("inner/a.txt");
    feed(*loop, WatchEvent::created(ItemKind::file, file));
    EXPECT_EQ(path_of_last_line(), "inner/a.txt");
    dir.mkdirs("inner/.git");
    feed(*loop, WatchEvent::created(ItemKind::file, dir.write("inner/.git/HEAD")));
    feed(*loop, WatchEvent::file_written(file));
    EXPECT_EQ(path_of_last_line(), "a.txt");
}

TEST_F(FileAccessLoopTest, AFolderRemovedOrMovedForgetsWhatWasKnownBelowIt) {
    auto loop = start({dir.root()});
    dir.mkdirs("proj/.git");
    dir.mkdirs("proj/src");
    const std::string file = dir.write("proj/src/a.txt");
    feed(*loop, WatchEvent::created(ItemKind::file, file));
    EXPECT_EQ(path_of_last_line(), "src/a.txt");
    // The working tree moved away and a plain folder took its name.
    ASSERT_EQ(::rename(dir.path("proj").c_str(), dir.path("moved").c_str()), 0);
    feed(*loop, WatchEvent::renamed(RenameMode::from, {dir.path("proj")}));
    dir.mkdirs("proj/src");
    feed(*loop, WatchEvent::created(ItemKind::file, dir.write("proj/src/a.txt")));
    EXPECT_EQ(path_of_last_line(), "proj/src/a.txt");
}

struct OwnCase {
    const char* what;
    bool data_folder;  // else the standard output file
};

// Lock files, swap files and downloads come and go by the thousand: each is reported, and
// none is kept once removed or renamed away.
TEST_F(FileAccessLoopTest, ForgetsNamesThatWentAway) {
    auto loop = start({dir.root()});
    for (int i = 0; i < 300; ++i) {
        const std::string lock = dir.path(".~lock.report-" + std::to_string(i) + ".odt#");
        watcher.deliver(WatchEvent::created(ItemKind::file, lock));
        watcher.deliver(WatchEvent::removed(ItemKind::file, lock));
        const std::string part = dir.path("film-" + std::to_string(i) + ".part");
        watcher.deliver(WatchEvent::created(ItemKind::file, part));
        watcher.deliver(WatchEvent::renamed(RenameMode::from, {part}));
        ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
        settle(*loop);
    }
    EXPECT_EQ(out.events().size(), 1200u);
    // The first two went while their folder waited for Git: they are left to the bound.
    EXPECT_LE(loop->cached_paths(), 2u);
}

// Git that cannot be started: a passing failure (out of descriptors) is asked again and only
// past the last pause counts as no tree, for the changes that waited and no longer; one
// without Git on the PATH is remembered and never said.
struct GitStartCase {
    std::string what;
    GitRootAnswer::Kind failure;
    int failures;           // starts that fail in a row
    bool first_in_project;  // the change that waited
    bool later_in_project;  // a change in the same folder once Git starts again
    int runs;               // Git runs asked about the folder in all
    std::size_t messages;
};

class GitThatCannotStart : public FileAccessLoopTest,
                           public ::testing::WithParamInterface<GitStartCase> {};

TEST_P(GitThatCannotStart, IsAskedAgainOrRemembered) {
    const GitStartCase& c = GetParam();
    auto loop = start({dir.root()});
    const std::string folder = dir.mkdirs("work");
    start_failure = c.failure;
    start_failures = c.failures;
    feed(*loop, WatchEvent::created(ItemKind::file, dir.write("work/first.txt")));
    ASSERT_EQ(out.events().size(), 1u);
    EXPECT_EQ(last_line_in_project(), c.first_in_project);
    start_failures = 0;
    feed(*loop, WatchEvent::created(ItemKind::file, dir.write("work/later.txt")));
    ASSERT_EQ(out.events().size(), 2u);
    EXPECT_EQ(last_line_in_project(), c.later_in_project);
    EXPECT_EQ(asked[folder], c.runs);
    EXPECT_EQ(diagnostics.size(), c.messages);
    for (const std::string& line : diagnostics) {
        EXPECT_EQ(line.rfind("[strimlet] file.access: cannot start git for now (", 0), 0u) << line;
        EXPECT_NE(line.find("Too many open files"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GitThatCannotStart,
    ::testing::Values(GitStartCase{"passing_failure_then_git_starts",
                                   GitRootAnswer::Kind::not_started, 2, true, true, 3, 1},
                      // Four attempts: the first and one after each of the three pauses.
                      GitStartCase{"passing_failure_past_every_pause",
                                   GitRootAnswer::Kind::not_started, 4, false, true, 5, 1},
                      GitStartCase{"no_git_on_the_path", GitRootAnswer::Kind::cannot_start, 1,
                                   false, false, 1, 0}),
    CaseName{});

class ObserverOwnFiles : public FileAccessLoopTest,
                         public ::testing::WithParamInterface<OwnCase> {};

TEST_P(ObserverOwnFiles, AreNeverReported) {
    const std::string data = dir.mkdirs("home/.tavik");
    const std::string lines = dir.write("lines.jsonl");
    const std::string own = GetParam().data_folder ? dir.write("home/.tavik/secret") : lines;
    struct stat st {};
    ASSERT_EQ(::stat(lines.c_str(), &st), 0);
    runtime.own.files.push_back({st.st_dev, st.st_ino});
    runtime.own.folders.push_back(data);
    auto loop = start({dir.root()});
    for (int i = 0; i < 3; ++i) feed(*loop, WatchEvent::file_written(own));
    feed(*loop, WatchEvent::modified(ModifyKind::metadata_change, own));
    feed(*loop, WatchEvent::created(ItemKind::file, dir.write("other.txt")));
    EXPECT_EQ(event_types(), std::vector<std::string>{"open"});
    EXPECT_EQ(path_of_last_line(), "other.txt");
}

INSTANTIATE_TEST_SUITE_P(Table, ObserverOwnFiles,
                         ::testing::Values(OwnCase{"standard_output_file", false},
                                           OwnCase{"data_directory", true}),
                         CaseName{});

}  // namespace
}  // namespace strimlet

namespace strimlet {
namespace {

// ---- the stop: every change seen before it is written, or counted as lost -------------------

// A change still waiting for Git at the stop waits for the answer while the stop's Git deadline
// allows, and is then written as in no working tree: never left unwritten.
struct HeldAtStopCase {
    const char* name;
    bool git_answers;
    bool in_project;
};

class FileAccessStopTest : public FileAccessLoopTest,
                           public ::testing::WithParamInterface<HeldAtStopCase> {};

TEST_P(FileAccessStopTest, AChangeWaitingForGitIsWrittenAtTheStop) {
    auto loop = start({dir.root()});
    const std::string slow = dir.mkdirs("slow");
    gate_dir = slow;
    const std::string x = dir.write("slow/x.txt");
    watcher.deliver(WatchEvent::created(ItemKind::file, x));
    ASSERT_EQ(loop->step(), FileAccessLoop::Step::handled);
    wait_until_gate_reached();
    ASSERT_EQ(loop->held_back(), 1u);
    EXPECT_EQ(stop->unwritten(), 1u);
    // Generous when Git answers (the answer ends the wait), short when it never does.
    request_stop(GetParam().git_answers ? 20'000 : 300);
    std::thread git;
    if (GetParam().git_answers) git = std::thread([this] { open_gate(); });
    EXPECT_EQ(loop->step(), FileAccessLoop::Step::stopped);
    if (git.joinable()) git.join();
    EXPECT_TRUE(stop->wait_done(std::chrono::steady_clock::now()));
    ASSERT_EQ(out.events().size(), 1u);
    const auto data = out.events()[0]["payload"]["data"];
    EXPECT_EQ(data["event_type"], "open");
    EXPECT_EQ(data["in_project"], GetParam().in_project);
    EXPECT_EQ(data["path"], GetParam().in_project ? "slow/x.txt" : strip_home_prefix(x));
    EXPECT_EQ(data["repo_id"], GetParam().in_project ? repository_id(dir.root()) : "");
    EXPECT_EQ(stop->unwritten(), 0u);
    EXPECT_TRUE(diagnostics.empty());
    open_gate();
}

INSTANTIATE_TEST_SUITE_P(Stop, FileAccessStopTest,
                         ::testing::Values(HeldAtStopCase{"GitAnswersWithinTheGrace", true, true},
                                           HeldAtStopCase{"GitNeverAnswers", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The watcher's results waiting in the inbox at the stop are the stop's to write; a change
// delivered after it is not.
TEST_F(FileAccessLoopTest, AStopWritesWhatWasDeliveredBeforeItAndNothingAfter) {
    auto loop = start({dir.root()});
    const std::string a = dir.write("a.txt");
    feed(*loop, WatchEvent::created(ItemKind::file, a));  // the folder's answer is known
    for (int i = 0; i < 3; ++i) watcher.deliver(WatchEvent::file_written(a));
    request_stop(20'000);
    EXPECT_EQ(stop->unwritten(), 3u);  // still in the inbox, counted all the same
    watcher.deliver(WatchEvent::removed(ItemKind::file, a));
    EXPECT_EQ(loop->step(), FileAccessLoop::Step::stopped);
    EXPECT_EQ(event_types(), (std::vector<std::string>{"open", "modify", "modify", "modify"}));
    EXPECT_EQ(stop->unwritten(), 0u);
    EXPECT_TRUE(stop->wait_done(std::chrono::steady_clock::now()));
}

// A stop wakes a loop that waits for changes; one that finds the output failing leaves its
// lines counted, for the stop's fatal line, instead of one diagnostic each.
TEST_F(FileAccessLoopTest, AStopWakesTheLoopAndCountsTheLinesItCouldNotWrite) {
    auto loop = start({dir.root()});
    const std::string a = dir.write("a.txt");
    feed(*loop, WatchEvent::created(ItemKind::file, a));
    FileAccessLoop::Step waited = FileAccessLoop::Step::handled;
    std::thread waiting([&] { waited = loop->step(); });
    request_stop(20'000);
    waiting.join();
    EXPECT_EQ(waited, FileAccessLoop::Step::stopped);

    FileAccessLoopTest::stop = std::make_shared<FileAccessStop>();
    auto failing = start({dir.root()});
    feed(*failing, WatchEvent::created(ItemKind::file, a));
    out.sink->fail_with("No space left on device (os error 28)");
    watcher.deliver(WatchEvent::file_written(a));
    watcher.deliver(WatchEvent::file_written(a));
    request_stop(20'000);
    EXPECT_EQ(failing->step(), FileAccessLoop::Step::stopped);
    EXPECT_EQ(stop->unwritten(), 2u);
    EXPECT_TRUE(diagnostics.empty());
}

}  // namespace
}  // namespace strimlet
