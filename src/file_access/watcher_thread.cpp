#include "file_access/watcher_thread.hpp"

#include <sys/stat.h>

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

}  // namespace

FileAccessLoop::FileAccessLoop(InboxReceiver receiver, ObservationLineFrame frame,
                               SharedOutput output, FileAccessSeams seams, ObserverFiles own)
    : receiver_(std::move(receiver)),
      frame_(std::move(frame)),
      output_(std::move(output)),
      seams_(std::move(seams)),
      cache_(home_from_environment(), std::move(own)),
      resolver_(std::make_unique<GitResolver>(seams_.git_root, receiver_.poster(),
                                              seams_.git_threads)) {}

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
    return loop;
}

FileAccessLoop::Step FileAccessLoop::step() {
    InboxBatch batch = receiver_.receive_all();
    if (batch.empty()) return Step::closed;
    ResultReader reader(std::move(batch.results));
    for (const WatchResult* item = reader.next(); item != nullptr; item = reader.next()) {
        if (const auto* error = std::get_if<WatchError>(item)) {
            write_pending();  // the error follows the lines of the changes before it
            seams_.diagnose(kWatchPrefix + repair_utf8(error->text) + "\n");
        } else {
            handle_event(std::get<WatchEvent>(*item));
        }
    }
    // After the results: a `.git` change among them drops an answer Git gave before it.
    for (GitFolderAnswer& answer : batch.answers) handle_answer(answer);
    write_pending();
    return Step::handled;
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
            continue;
        }
        dispatch(*cache, cache->resolve_path(held.path), held.type);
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
    if (pending_.size() >= kPendingLimit) write_pending();
}

void FileAccessLoop::write_pending() {
    if (pending_lines_ == 0) return;
    const Result<void> written = emit_raw_line(*output_, pending_);
    // Those events are lost, each reported; their resolutions stay known for the next change.
    if (!written) {
        for (std::size_t i = 0; i < pending_lines_; ++i)
            seams_.diagnose(kEmitPrefix + written.error().text + "\n");
    }
    pending_.clear();
    pending_lines_ = 0;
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
    auto ran = run_file_access_watcher(std::move(roots), std::move(runtime), std::move(output),
                                       std::move(seams));
    if (!ran) diagnose(kWatcherPrefix + repair_utf8(ran.error().text) + "\n");
}

}  // namespace strimlet
