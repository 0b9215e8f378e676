#include "file_access/watcher_thread.hpp"

#include <sys/stat.h>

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

// File status following links; a path that is gone is not a directory.
bool is_directory_now(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

FileAccessLoop::FileAccessLoop(Receiver<WatchResult> receiver, ObservationLineFrame frame,
                               SharedOutput output, FileAccessSeams seams, ObserverFiles own)
    : receiver_(std::move(receiver)),
      frame_(std::move(frame)),
      output_(std::move(output)),
      seams_(std::move(seams)),
      cache_(home_from_environment(),
             // A Git run can take seconds: the lines already made go out first.
             [this](const std::string& dir) {
                 write_pending();
                 return seams_.git_root(dir);
             },
             std::move(own)) {}

Result<std::unique_ptr<FileAccessLoop>> FileAccessLoop::start(std::vector<std::string> roots,
                                                              FileAccessRuntime runtime,
                                                              SharedOutput output,
                                                              FileAccessSeams seams) {
    auto frame = frame_of(runtime);
    if (!frame) return frame.error();
    ObserverFiles own = std::move(runtime.own);
    auto [sender, receiver] = make_channel<WatchResult>();
    // The callback holds the only sender, so the channel closes exactly when the watcher and
    // its callback are gone. A result sent after the loop is gone is dropped silently.
    auto watcher = seams.make_watcher([sender = std::move(sender)](WatchResult result) mutable {
        sender.send(std::move(result));
    });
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
    std::deque<WatchResult> items = receiver_.receive_all();
    if (items.empty()) return Step::closed;
    for (const WatchResult& item : items) {
        if (const auto* error = std::get_if<WatchError>(&item)) {
            write_pending();  // the error follows the lines of the changes before it
            seams_.diagnose(kWatchPrefix + repair_utf8(error->text) + "\n");
        } else {
            handle_event(std::get<WatchEvent>(item));
        }
    }
    write_pending();
    return Step::handled;
}

std::size_t FileAccessLoop::cached_paths() {
    auto cache = cache_.lock();
    return cache->paths();
}

void FileAccessLoop::handle_event(const WatchEvent& event) {
    // Held to the end of the event: the Git runs and the write happen under it, so the cache
    // lock always comes before the output lock.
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
    if ((!event.seen_not_directory && is_directory_now(*path)) || !final_name(*path)) return;
    const GitResolution* resolution = cache->resolve(*path);
    if (resolution == nullptr) return;  // the observer's own output or data
    emit(*path, *type, *resolution);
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

void FileAccessLoop::emit(const std::string& path, FileAccessEventType type,
                          const GitResolution& resolution) {
    data_.timestamp.clear();  // its buffer is kept from line to line
    append_timestamp(seams_.wall->now(), data_.timestamp);
    data_.path = resolution.reported_path;
    data_.repo_id = resolution.repository_id;
    data_.extension = extension_of(path);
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
