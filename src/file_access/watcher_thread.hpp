// The file access watcher thread: it watches the roots through the platform's file watcher,
// turns each kept file change into one file.access line, and resolves each distinct path to
// its working tree once, until a change of a `.git` entry above it asks again. Git runs on the
// background resolver (git_resolver.hpp), never on this thread: a change whose folder Git has
// not answered yet is held back until the answer comes, while every change whose answer is
// known is written at once. So lines of different paths may come out in another order than
// their changes (each line is stamped with the time it is written), but the lines of one path
// never change places. Start-up is separate from the event loop, whose body is a step() that
// tests drive with a scripted watcher, a fixed clock and a scripted Git.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/poison_lock.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"
#include "file_access/channel.hpp"
#include "file_access/file_watcher.hpp"
#include "file_access/git_resolver.hpp"
#include "file_access/repository.hpp"
#include "file_access/resolution_memory.hpp"
#include "output/line_writer.hpp"
#include "output/observation_header.hpp"
#include "platform/platform.hpp"
#include "protocol/line_frame.hpp"

namespace strimlet {

// The values the driver hands over; the thread owns them and only reads them.
struct FileAccessRuntime {
    std::string device_id;
    std::string workspace_id;
    std::optional<std::string> session_id;
    std::string consent_revision;
    std::uint64_t sampling_interval_ms = 0;
    std::uint8_t consent_tier = 0;
    ObserverFiles own;  // never reported
};

// How a stop reaches the file access thread, and how far it got. At a stop every change the
// thread has taken from the watcher is written before the process ends: a change still waiting
// for Git waits for its answer until a deadline, and is then written as in no working tree.
// Shared by the driver (which asks and waits) and the thread (which drains and counts).
class FileAccessStop {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Main thread: asks the thread to write what it has taken, asking Git until `git_until`.
    // The first request counts. Never blocks for long.
    void request(TimePoint git_until);
    // Main thread: waits until the thread has written all it could, or until `until`. True
    // when it has.
    bool wait_done(TimePoint until);
    // Any thread: changes the watcher delivered before the stop and not written yet (those a
    // stop would lose). A change is counted as its watcher event until the event is handled.
    std::size_t unwritten();

    // The file access thread's side.
    void attach(InboxStopper stopper);  // the loop's inbox, woken by request()
    std::optional<TimePoint> git_until();
    void mark_done();
    void owe(std::size_t changes) { unwritten_.fetch_add(changes, std::memory_order_relaxed); }
    void paid(std::size_t changes) { unwritten_.fetch_sub(changes, std::memory_order_relaxed); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<TimePoint> git_until_;
    std::optional<InboxStopper> stopper_;
    bool done_ = false;
    std::atomic<std::size_t> unwritten_{0};
};

using WatcherFactory = std::function<Result<std::unique_ptr<FileWatcher>>(FileWatcher::Delivery)>;
using DiagnosticWriter = std::function<void(const std::string& line)>;

// What the thread reaches outside itself. The defaults are the real ones.
struct FileAccessSeams {
    WatcherFactory make_watcher = make_file_watcher;
    GitRootQuery git_root = run_git_root_query;  // called on the resolver's threads
    std::size_t git_threads = kGitResolverThreads;
    GitStartRetry git_start_retry;  // its messages go to `diagnose` unless it names its own
    Clock* wall = &system_wall_clock();
    DiagnosticWriter diagnose = write_diagnostic;
    std::shared_ptr<FileAccessStop> stop;  // none: the loop makes its own, which no one asks
};

class FileAccessLoop {
  public:
    enum class Step { handled, closed, stopped };

    // Start-up: the channel, the watcher, then each root that exists, in order. File access
    // watcher thread; blocks while the trees are walked. On failure nothing stays watched.
    static Result<std::unique_ptr<FileAccessLoop>> start(std::vector<std::string> roots,
                                                         FileAccessRuntime runtime,
                                                         SharedOutput output,
                                                         FileAccessSeams seams);

    // Takes every watcher result and Git answer waiting in the inbox and handles them, the
    // results in order, then the answers; their lines reach the output together before it
    // returns. File access watcher thread; blocks while the inbox is empty. `closed` once the
    // watcher's side is closed and drained. Once a stop is asked for, it writes every change
    // taken so far and what waits in the inbox (finish_at_stop) and returns `stopped`.
    Step step();

    // Distinct paths resolved so far. File access watcher thread; blocks on the cache lock.
    std::size_t cached_paths();
    // Changes held back until Git answers for their folder. File access watcher thread.
    std::size_t held_back() const { return held_back_; }

    ~FileAccessLoop();

  private:
    // A change held back: its path's number in the memory and its event type. Its extension
    // comes from the path's name, its timestamp from the time it is written.
    struct Held {
        std::uint32_t path;
        FileAccessEventType type;
    };

    // The stop: the results and answers waiting are handled; the changes held for Git wait
    // for its answers until the stop's Git deadline and are then written as in no working
    // tree; then every line is written, and the stop is told it is done.
    void finish_at_stop();
    void handle_results(EncodedResults results);
    void write_held_as_outside(ResolutionMemory& memory);
    Result<void> write_lines();

    FileAccessLoop(InboxReceiver receiver, ObservationLineFrame frame, SharedOutput output,
                   FileAccessSeams seams, ObserverFiles own);
    void handle_event(const WatchEvent& event);
    void handle_answer(GitFolderAnswer& answer);
    void dispatch(ResolutionMemory& memory, const ResolutionMemory::Lookup& lookup,
                  FileAccessEventType type);
    void hold(std::uint32_t folder, Held held);
    void note_tree_changes(ResolutionMemory& memory, const WatchEvent& event);
    void emit(std::string_view name, FileAccessEventType type, const GitResolution& resolution);
    void write_pending();
    // Writes the pending lines once they reach a pipe's worth; called only where every change
    // taken so far is counted once, as a line or as a change still to handle.
    void write_if_full();

    InboxReceiver receiver_;
    std::unique_ptr<FileWatcher> watcher_;  // after the receiver: discarded first
    // Built once from the runtime: the texts every line repeats are rendered once, and each
    // event fills only its data record.
    ObservationLineFrame frame_;
    FileAccessData data_;
    // Lines of the items taken together, written at once: a burst of changes costs one write
    // to the host's pipe, not one per line.
    std::string pending_;
    std::size_t pending_lines_ = 0;
    SharedOutput output_;
    FileAccessSeams seams_;
    PoisonLock<ResolutionMemory> cache_;
    // Held back by the folder whose answer they wait for, oldest first; and by path, so a later
    // change of a path with changes held back waits behind them.
    std::unordered_map<std::uint32_t, std::vector<Held>> held_;
    // every held change of one path waits on one folder
    std::unordered_map<std::uint32_t, std::uint32_t> held_paths_;
    std::size_t held_back_ = 0;
    std::optional<std::string> home_;
    std::shared_ptr<FileAccessStop> stop_;
    std::unique_ptr<GitResolver> resolver_;  // last: its threads stop first
};

// Start-up, then the event loop until the channel closes (in practice never). Returns the
// watcher's failure only during start-up.
Result<void> run_file_access_watcher(std::vector<std::string> roots, FileAccessRuntime runtime,
                                     SharedOutput output, FileAccessSeams seams = {});

// The thread's body: runs the watcher and reports a start-up failure on standard error.
void file_access_thread_body(std::vector<std::string> roots, FileAccessRuntime runtime,
                             SharedOutput output, FileAccessSeams seams = {});

}  // namespace strimlet
