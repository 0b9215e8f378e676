#include "file_access/watcher_thread.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/file_status.hpp"
#include "common/utf8.hpp"
#include "file_access/event_mapping.hpp"
#include "file_access/paths.hpp"
#include "protocol/timestamp.hpp"

namespace strimlet {
namespace {

constexpr const char* kWatcherPrefix = "[strimlet] file.access watcher: ";
constexpr const char* kWatchPrefix = "[strimlet] watch: ";
constexpr const char* kEmitPrefix = "[strimlet] file.access emit: ";
// Past this many bytes the lines waiting are written even while more items wait: the host sees
// a long burst as it goes, and the buffer stays small.
constexpr std::size_t kPendingLimit = 64 * 1024;

bool exists_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

HeaderValues header_of(const FileAccessRuntime& runtime) {
    HeaderValues header;
    header.device_id = runtime.device_id;
    header.workspace_id = runtime.workspace_id;
    header.session_id = runtime.session_id;
    header.consent_tier = runtime.consent_tier;
    header.consent_revision = runtime.consent_revision;
    return header;
}

Result<ObservationLineFrame> frame_of(const FileAccessRuntime& runtime) {
    const HeaderValues header = header_of(runtime);
    return ObservationLineFrame::of(
        header.observation("file.access", "fsevents", runtime.sampling_interval_ms,
                           FileAccessData{}),
        header.resource());
}

// The resolver's word that Git cannot be started goes where the thread's other messages go.
GitStartRetry start_retry_of(const FileAccessSeams& seams) {
    GitStartRetry retry = seams.git_start_retry;
    if (!retry.say) retry.say = seams.diagnose;
    return retry;
}

}  // namespace

void FileAccessStop::request(TimePoint git_until) {
    std::optional<InboxStopper> stopper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (git_until_) return;
        git_until_ = git_until;
        stopper = stopper_;
    }
    if (stopper) stopper->stop();
}

bool FileAccessStop::wait_done(TimePoint until) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, until, [this] { return done_; });
}

std::size_t FileAccessStop::unwritten() {
    std::optional<InboxStopper> stopper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopper = stopper_;
    }
    const std::size_t waiting = stopper ? stopper->waiting() : 0;
    return unwritten_.load(std::memory_order_relaxed) + waiting;
}

void FileAccessStop::attach(InboxStopper stopper) {
    bool requested = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopper_ = stopper;
        requested = git_until_.has_value();
    }
    if (requested) stopper.stop();  // asked for while the trees were still being walked
}

std::optional<FileAccessStop::TimePoint> FileAccessStop::git_until() {
    std::lock_guard<std::mutex> lock(mutex_);
    return git_until_;
}

void FileAccessStop::mark_done() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

FileAccessLoop::FileAccessLoop(InboxReceiver receiver, ObservationLineFrame frame,
                               SharedOutput output, FileAccessSeams seams, ObserverFiles own)
    : receiver_(std::move(receiver)),
      frame_(std::move(frame)),
      output_(std::move(output)),
      seams_(std::move(seams)),
      cache_(home_from_environment(), std::move(own)),
      home_(home_from_environment()),
      stop_(seams_.stop ? seams_.stop : std::make_shared<FileAccessStop>()),
      resolver_(std::make_unique<GitResolver>(seams_.git_root, receiver_.poster(),
                                              seams_.git_threads, start_retry_of(seams_))) {}

FileAccessLoop::~FileAccessLoop() = default;

Result<std::unique_ptr<FileAccessLoop>> FileAccessLoop::start(std::vector<std::string> roots,
                                                              FileAccessRuntime runtime,
                                                              SharedOutput output,
                                                              FileAccessSeams seams) {
    auto frame = frame_of(runtime);
    if (!frame) return frame.error();
    ObserverFiles own = std::move(runtime.own);
    auto [sender, receiver] = make_inbox();
    // The callback holds the only sender, so the channel closes exactly when the watcher and
    // its callback are gone. A result sent after the loop is gone is dropped silently.
    auto watcher = seams.make_watcher(
        [sender = std::move(sender)](WatchResult result) mutable { sender.send(result); });
    if (!watcher) return watcher.error();
    for (const auto& root : roots) {
        if (!exists_following_links(root)) continue;
        // Returning drops the watcher, so the roots added before this one stop being watched.
        if (auto added = (*watcher)->add_recursive(root); !added) return added.error();
    }
    std::unique_ptr<FileAccessLoop> loop(new FileAccessLoop(std::move(receiver), std::move(*frame),
                                                            std::move(output), std::move(seams),
                                                            std::move(own)));
    loop->watcher_ = std::move(*watcher);
    loop->stop_->attach(loop->receiver_.stopper());
    return loop;
}

FileAccessLoop::Step FileAccessLoop::step() {
    InboxBatch batch = receiver_.receive_all();
    if (batch.empty() && !receiver_.stop_requested()) return Step::closed;
    handle_results(std::move(batch.results));
    // After the results: a `.git` change among them drops an answer Git gave before it.
    for (GitFolderAnswer& answer : batch.answers) handle_answer(answer);
    if (receiver_.stop_requested()) {
        finish_at_stop();
        return Step::stopped;
    }
    write_pending();
    return Step::handled;
}

void FileAccessLoop::handle_results(EncodedResults results) {
    // Owed until each is handled: a stop that cannot finish counts them as lost.
    stop_->owe(results.count());
    ResultReader reader(std::move(results));
    for (const WatchResult* item = reader.next(); item != nullptr; item = reader.next()) {
        if (const auto* error = std::get_if<WatchError>(item)) {
            write_pending();  // the error follows the lines of the changes before it
            seams_.diagnose(kWatchPrefix + repair_utf8(error->text) + "\n");
        } else {
            handle_event(std::get<WatchEvent>(*item));
        }
        // Handled: what it gave (a line, a change held for Git, or nothing) is owed instead.
        // Only then may a write block, so a stop that gives up meanwhile counts it once.
        stop_->paid(1);
        write_if_full();
    }
}

void FileAccessLoop::finish_at_stop() {
    // What the watcher delivered before the stop is part of it; later changes are not.
    InboxBatch batch = receiver_.take_all();
    handle_results(std::move(batch.results));
    for (GitFolderAnswer& answer : batch.answers) handle_answer(answer);
    // Lines whose answers are known go out while Git is still asked about the rest.
    write_pending();
    const auto git_until = stop_->git_until().value_or(std::chrono::steady_clock::now());
    while (held_back_ > 0 && std::chrono::steady_clock::now() < git_until) {
        for (GitFolderAnswer& answer : receiver_.take_answers_until(git_until)) {
            handle_answer(answer);
        }
        write_pending();
    }
    if (held_back_ > 0) {
        auto cache = cache_.lock();
        if (!cache.poisoned()) write_held_as_outside(*cache);
    }
    write_pending();
    stop_->mark_done();
}

void FileAccessLoop::write_held_as_outside(ResolutionMemory& memory) {
    // Git did not answer in time: the change is written as in no working tree rather than
    // lost. A path's changes all wait on one folder, so they keep their order.
    for (const auto& [folder, waiting] : held_) {
        for (const Held& held : waiting) {
            const GitResolution outside =
                resolution_from(resolved_path_of(memory.path_text(held.path)), std::nullopt, home_);
            emit(memory.name_of_path(held.path), held.type, outside);
            stop_->paid(1);  // owed now as its line
            write_if_full();
        }
    }
    held_.clear();
    held_paths_.clear();
    held_back_ = 0;
}

std::size_t FileAccessLoop::cached_paths() {
    auto cache = cache_.lock();
    return cache->paths();
}

void FileAccessLoop::handle_event(const WatchEvent& event) {
    // Held to the end of the event; the output lock is taken inside it, never the other way.
    auto cache = cache_.lock();
    if (cache.poisoned()) return;
    note_tree_changes(*cache, event);
    const std::optional<FileAccessEventType> type = map_event_type(event);
    if (!type) return;
    const std::string* path = choose_event_path(event);
    if (path == nullptr) return;
    // A write the platform saw land in a file needs no second look: that look is a system
    // call per line, the largest cost of a busy file, and its answer can differ only if a
    // directory took the file's name since the write.
    if ((!event.seen_not_directory && is_directory(*path)) || !final_name(*path)) return;
    const ResolutionMemory::Lookup lookup = cache->resolve(*path);
    // Changes of this path are held back already: this one goes behind them.
    if (const auto waiting = held_paths_.find(lookup.path); waiting != held_paths_.end()) {
        hold(waiting->second, Held{lookup.path, *type});
        return;
    }
    dispatch(*cache, lookup, *type);
    // Once its line is out, a name that went away is forgotten: names made and removed at once
    // (lock files, swap files, downloads) would otherwise be kept for the whole run.
    if (event.kind == WatchKind::remove || event.rename == RenameMode::from) {
        cache->forget(*path);
    } else if (event.rename == RenameMode::both && event.paths.size() >= 2) {
        cache->forget(event.paths.front());
    }
}

void FileAccessLoop::dispatch(ResolutionMemory& memory, const ResolutionMemory::Lookup& lookup,
                              FileAccessEventType type) {
    switch (lookup.status) {
        case ResolutionMemory::Lookup::Status::own:
            return;  // the observer's own output or data
        case ResolutionMemory::Lookup::Status::answered:
            emit(memory.name_of_path(lookup.path), type, memory.answer());
            return;
        case ResolutionMemory::Lookup::Status::pending:
            hold(lookup.folder, Held{lookup.path, type});
            if (auto question = memory.question_for(lookup.folder)) {
                resolver_->ask(question->folder, question->stamp, std::move(question->query_dir));
            }
            return;
    }
}

void FileAccessLoop::hold(std::uint32_t folder, Held held) {
    held_[folder].push_back(held);
    held_paths_.try_emplace(held.path, folder);
    ++held_back_;
    stop_->owe(1);
}

void FileAccessLoop::handle_answer(GitFolderAnswer& answer) {
    auto cache = cache_.lock();
    if (cache.poisoned()) return;
    std::vector<Held> waiting;
    if (const auto found = held_.find(answer.folder); found != held_.end()) {
        waiting = std::move(found->second);
        held_.erase(found);
        held_back_ -= waiting.size();
        for (const Held& held : waiting) held_paths_.erase(held.path);
    }
    // A query that failed fails here, inside the lock, as it did when Git ran on this thread;
    // the changes that waited for it are lost with it.
    if (answer.failure) std::rethrow_exception(answer.failure);
    // A stale answer is dropped, and what waits for the folder asks again below.
    cache->store_answer(answer.folder, answer.stamp, std::move(answer.answer));
    // In their order: a change whose path is held again (on another folder, or this one asked
    // afresh) keeps the path's later changes behind it.
    for (const Held& held : waiting) {
        if (const auto again = held_paths_.find(held.path); again != held_paths_.end()) {
            hold(again->second, held);
        } else {
            dispatch(*cache, cache->resolve_path(held.path), held.type);
        }
        // Owed now as its line or as held again; only then may a write block.
        stop_->paid(1);
        write_if_full();
    }
}

void FileAccessLoop::note_tree_changes(ResolutionMemory& memory, const WatchEvent& event) {
    // A write changes no folder; only names that come, go or move do.
    if (event.kind == WatchKind::modify && event.modify != ModifyKind::name_change) return;
    if (event.kind != WatchKind::create && event.kind != WatchKind::remove &&
        event.kind != WatchKind::modify && event.kind != WatchKind::other) {
        return;
    }
    for (const std::string& path : event.paths) {
        if (ResolutionMemory::git_folder_of(path)) memory.git_entry_changed(path);
        // A folder moved or removed: whatever was known below its name is stale. (The name
        // of a rename may have been a folder; if it was not, nothing is known below it.)
        const bool folder_gone = event.kind == WatchKind::remove ? event.item != ItemKind::file
                                                                 : event.kind == WatchKind::modify;
        if (folder_gone) memory.folder_changed(path);
    }
}

void FileAccessLoop::emit(std::string_view name, FileAccessEventType type,
                          const GitResolution& resolution) {
    data_.timestamp.clear();  // its buffer is kept from line to line
    append_timestamp(seams_.wall->now(), data_.timestamp);
    data_.path = resolution.reported_path;
    data_.repo_id = resolution.repository_id;
    data_.extension = extension_of(name);
    data_.event_type = type;
    data_.in_project = resolution.in_project;
    frame_.append_line(
        data_.timestamp, [this](std::string& out) { write_json(data_, out); }, pending_);
    ++pending_lines_;
    stop_->owe(1);
}

void FileAccessLoop::write_if_full() {
    if (pending_.size() >= kPendingLimit) write_pending();
}

void FileAccessLoop::write_pending() {
    if (pending_lines_ == 0) return;
    const Result<void> written = write_lines();
    if (!written) {
        // Once a stop is asked for, the lines stay owed: the stop's fatal line counts them.
        if (!receiver_.stop_requested()) {
            // Those events are lost, each reported; their resolutions stay known for the next
            // change.
            for (std::size_t i = 0; i < pending_lines_; ++i)
                seams_.diagnose(kEmitPrefix + written.error().text + "\n");
            stop_->paid(pending_lines_);
        }
    }
    pending_.clear();
    pending_lines_ = 0;
}

Result<void> FileAccessLoop::write_lines() {
    // A pipe's worth at a time, each counted as written while the output lock is still held:
    // whoever takes the lock next (the stop, at the very end) sees exactly what was written.
    std::string_view rest = pending_;
    while (!rest.empty()) {
        const std::string_view piece = rest.substr(0, whole_lines_within(rest, PIPE_BUF));
        const auto lines = static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        auto guard = output_->lock();
        if (guard.poisoned()) return Error{kPoisonedLockText};
        if (auto written = (*guard)->write_line(piece); !written) return written;
        stop_->paid(lines);
        pending_lines_ -= lines;
        rest.remove_prefix(piece.size());
    }
    return {};
}

Result<void> run_file_access_watcher(std::vector<std::string> roots, FileAccessRuntime runtime,
                                     SharedOutput output, FileAccessSeams seams) {
    auto loop = FileAccessLoop::start(std::move(roots), std::move(runtime), std::move(output),
                                      std::move(seams));
    if (!loop) return loop.error();
    while ((*loop)->step() == FileAccessLoop::Step::handled) {
    }
    return {};
}

void file_access_thread_body(std::vector<std::string> roots, FileAccessRuntime runtime,
                             SharedOutput output, FileAccessSeams seams) {
    DiagnosticWriter diagnose = seams.diagnose;
    std::shared_ptr<FileAccessStop> stop = seams.stop;
    auto ran = run_file_access_watcher(std::move(roots), std::move(runtime), std::move(output),
                                       std::move(seams));
    if (!ran) diagnose(kWatcherPrefix + repair_utf8(ran.error().text) + "\n");
    // However the loop ended, a stop has nothing more to wait for from this thread.
    if (stop) stop->mark_done();
}

}  // namespace strimlet
