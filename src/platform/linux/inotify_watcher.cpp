#include "platform/linux/inotify_watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/file_status.hpp"
#include "file_access/paths.hpp"

namespace strimlet {
namespace {

// What a directory of a tree is watched for. The self events tell us when a root goes away.
constexpr std::uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR;
// What the nearest existing ancestor of a vanished root is watched for: a directory appearing
// on the way back to the root, or the ancestor itself going away.
constexpr std::uint32_t kAncestorMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// What each ancestor of a root is watched for: a `.git` entry made, removed or moved there
// changes which working tree the files below hold. Added to whatever else watches it.
constexpr std::uint32_t kGitAncestorMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;
// Workers given up on while they wait in the kernel; past this many, further folders are
// skipped at once rather than costing a thread each.
constexpr std::size_t kMostStuckListers = 16;
constexpr std::size_t kRecordHeader = sizeof(int) + 3 * sizeof(std::uint32_t);
// Room for many records per read; one record with the longest name needs far less.
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kLargestRecord = sizeof(inotify_event) + NAME_MAX + 1;

std::string child_path(const std::string& dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path.append(name);
    return path;
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') return normalized_path(path);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return normalized_path(path);
    return normalized_path(child_path(cwd, path));
}

std::string limit_text(const std::string& dir) {
    return "cannot watch " + dir +
           ": the limit on inotify watches (fs.inotify.max_user_watches) is reached; raise it, "
           "for example with: sysctl fs.inotify.max_user_watches=524288";
}

std::string unwatchable_text(const std::string& dir, int err) {
    return "cannot watch " + dir + ": " + os_error_text(err) +
           "; changes below it are not reported (check that it exists and is readable)";
}

std::string stalled_text(const std::string& dir, std::chrono::milliseconds bound) {
    return "cannot watch " + dir + ": listing it did not finish within " +
           std::to_string(bound.count()) +
           " ms (a stalled network or FUSE mount?); changes below it are not reported";
}

ItemKind kind_of_entry_type(unsigned char type) {
    switch (type) {
        case DT_DIR:
            return ItemKind::folder;
        case DT_REG:
            return ItemKind::file;
        default:
            return ItemKind::other;
    }
}

unsigned char entry_type_by_lstat(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_LNK;
}

}  // namespace

DecodedRecords decode_inotify_buffer(const unsigned char* data, std::size_t size) {
    DecodedRecords out;
    std::size_t at = 0;
    while (at < size) {
        if (size - at < kRecordHeader) {
            out.malformed = true;
            break;
        }
        InotifyRecord record;
        std::uint32_t name_len = 0;
        // The buffer carries no alignment promise for us: copy the fields out.
        std::memcpy(&record.wd, data + at, sizeof(int));
        std::memcpy(&record.mask, data + at + sizeof(int), sizeof(std::uint32_t));
        std::memcpy(&record.cookie, data + at + sizeof(int) + 4, sizeof(std::uint32_t));
        std::memcpy(&name_len, data + at + sizeof(int) + 8, sizeof(std::uint32_t));
        if (name_len > size - at - kRecordHeader) {
            out.malformed = true;
            break;
        }
        // The name is padded with NULs up to its field's length.
        const char* name = reinterpret_cast<const char*>(data + at + kRecordHeader);
        record.name.assign(name, ::strnlen(name, name_len));
        out.records.push_back(std::move(record));
        at += kRecordHeader + name_len;
    }
    return out;
}

std::optional<WatchEvent> watch_event_for(std::uint32_t mask, std::string path, ItemKind known) {
    // The kernel marks a folder's events itself; anything else is what was known of the entry.
    const ItemKind item = (mask & IN_ISDIR) ? ItemKind::folder : known;
    if (mask & IN_CREATE) return WatchEvent::created(item, std::move(path));
    if (mask & IN_DELETE) return WatchEvent::removed(item, std::move(path));
    // Each name of a rename is its own record, as FSEvents reports both names separately.
    if (mask & IN_MOVED_FROM) return WatchEvent::renamed(RenameMode::from, {std::move(path)}, item);
    if (mask & IN_MOVED_TO) return WatchEvent::renamed(RenameMode::to, {std::move(path)}, item);
    // A folder's own times or permissions (every `tar -x` restores them) are no file change, nor
    // are a link's (`touch -h`, `cp -a`), which change nothing the link leads to.
    if (item == ItemKind::folder || item == ItemKind::other) return std::nullopt;
    if (mask & IN_MODIFY) return WatchEvent::file_written(std::move(path));
    if (mask & IN_ATTRIB) {
        return WatchEvent::modified(ModifyKind::metadata_change, std::move(path), ItemKind::file);
    }
    return std::nullopt;
}

ItemKind created_item_kind(std::uint32_t mask, const std::string& path) {
    if (mask & IN_ISDIR) return ItemKind::folder;
    switch (entry_type_by_lstat(path)) {
        case DT_DIR:
            return ItemKind::folder;
        case DT_LNK:
            return ItemKind::other;
        default:
            return ItemKind::file;  // a regular file, or one already gone again
    }
}

// --- FolderLister ----------------------------------------------------------------------------

struct FolderLister::Worker {
    struct Job {
        std::string dir;
        std::uint32_t mask = 0;
        bool done = false;
        bool given_up = false;
        Listing listing;
    };
    std::shared_ptr<const SharedFd> fd;
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<Job> job;  // the one job in hand; null while idle
    bool stop = false;
    std::thread thread;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stop || (job && !job->done); });
            if (!job || job->done) return;  // stopping, with nothing in hand
            const std::shared_ptr<Job> mine = job;
            lock.unlock();
            Listing listing = watch_and_list(mine->dir, mine->mask);
            lock.lock();
            mine->listing = std::move(listing);
            mine->done = true;
            // Given up on: a fresh worker has taken over, and this one ends here.
            if (mine->given_up) return;
            changed.notify_all();
        }
    }

    Listing watch_and_list(const std::string& dir, std::uint32_t mask) const {
        Listing out;
        out.wd = ::inotify_add_watch(fd->fd, dir.c_str(), mask);
        if (out.wd < 0) {
            out.error = errno;
            return out;
        }
        DIR* stream = ::opendir(dir.c_str());
        // Gone again before we could list it: its parent's watch reports that.
        if (stream == nullptr) return out;
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) type = entry_type_by_lstat(child_path(dir, name));
            if (type == DT_UNKNOWN) continue;  // gone again
            out.entries.push_back(Entry{std::string(name), type});
        }
        ::closedir(stream);
        return out;
    }
};

SharedFd::~SharedFd() {
    if (fd >= 0) ::close(fd);  // drops every watch at once
}

FolderLister::FolderLister(std::shared_ptr<const SharedFd> fd, std::chrono::milliseconds bound)
    : fd_(std::move(fd)), bound_(bound) {}

FolderLister::~FolderLister() {
    if (!worker_) return;
    {
        std::lock_guard<std::mutex> lock(worker_->mutex);
        worker_->stop = true;
    }
    worker_->changed.notify_all();
    if (worker_->thread.joinable()) worker_->thread.join();
}

std::optional<FolderLister::Listing> FolderLister::watch_and_list(const std::string& dir,
                                                                  std::uint32_t mask) {
    if (!worker_) {
        if (stuck_ >= kMostStuckListers) return std::nullopt;
        auto worker = std::make_shared<Worker>();
        worker->fd = fd_;
        // The thread keeps its worker alive: a stuck one outlives this lister.
        worker->thread = std::thread([worker] { worker->run(); });
        worker_ = std::move(worker);
    }
    auto job = std::make_shared<Worker::Job>();
    job->dir = dir;
    job->mask = mask;
    std::unique_lock<std::mutex> lock(worker_->mutex);
    worker_->job = job;
    worker_->changed.notify_all();
    if (worker_->changed.wait_for(lock, bound_, [&] { return job->done; })) {
        worker_->job.reset();
        return std::move(job->listing);
    }
    // Still in the kernel: left to finish on its own, and a fresh worker takes the next folder.
    // A watch it adds late belongs to no folder we know, and its events are ignored.
    job->given_up = true;
    lock.unlock();
    worker_->thread.detach();
    worker_.reset();
    ++stuck_;
    return std::nullopt;
}

// --- InotifyWatcher ---------------------------------------------------------------------------

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::create(
    Delivery deliver, std::chrono::milliseconds listing_bound) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EMFILE) {
            return Error{
                "cannot start watching files: the limit on inotify instances "
                "(fs.inotify.max_user_instances) is reached; raise it, or end another "
                "program that watches files"};
        }
        return Error{"cannot start watching files: " + os_error_text(err)};
    }
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        const int err = errno;
        ::close(fd);
        return Error{"cannot start watching files: " + os_error_text(err)};
    }
    std::unique_ptr<InotifyWatcher> watcher(new InotifyWatcher(
        std::move(deliver), std::make_shared<const SharedFd>(fd), wake_fd, listing_bound));
    try {
        watcher->thread_ = std::thread([w = watcher.get()] {
            try {
                while (w->step()) {
                }
            } catch (const std::exception& e) {
                // Nothing may escape a thread body; if even this report fails, it is dropped.
                try {
                    w->deliver_(WatchError{std::string("file watching stopped: ") + e.what() +
                                           "; restart the observer to watch again"});
                } catch (...) {
                }
            } catch (...) {
                try {
                    w->deliver_(
                        WatchError{"file watching stopped: an unknown failure; restart "
                                   "the observer to watch again"});
                } catch (...) {
                }
            }
        });
    } catch (const std::system_error& e) {
        return Error{std::string("cannot start watching files: no thread: ") + e.what()};
    }
    return watcher;
}

InotifyWatcher::InotifyWatcher(Delivery deliver, std::shared_ptr<const SharedFd> fd, int wake_fd,
                               std::chrono::milliseconds bound)
    : deliver_(std::move(deliver)),
      fd_owner_(fd),
      fd_(fd->fd),
      wake_fd_(wake_fd),
      buffer_(kBufferSize),
      lister_(std::move(fd), bound) {}

InotifyWatcher::~InotifyWatcher() {
    stopping_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
    // The inotify descriptor closes with its last holder: here, or when the lister's worker
    // ends, or when a listing stuck in the kernel returns at last.
}

void InotifyWatcher::wake() {
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

Result<void> InotifyWatcher::add_recursive(const std::string& root) {
    const std::string path = absolute_path(root);
    Walk walk;
    walk.top = path;
    walk.follow_top = true;
    walk.failures = Failures::fail;
    auto wd = run_walk(walk);
    if (!wd) return wd.error();
    watch_root_ancestors(path);
    bool errors_waiting = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Root added{path, *wd, -1, 0, 0};
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            added.device = st.st_dev;
            added.inode = st.st_ino;
        }
        roots_.push_back(std::move(added));
        errors_waiting = !outbox_.empty();
    }
    // Errors about directories below the root go out from the watcher's own thread, like
    // everything else it delivers.
    if (errors_waiting) wake();
    return {};
}

void InotifyWatcher::watch_root_ancestors(const std::string& root) {
    // The folders Git would look in above the root's real place; a `.git` made or removed
    // there changes the working tree of every file below. Not being able to watch one (no
    // permission, no watches left) only means such a change goes unnoticed.
    char* real = ::realpath(root.c_str(), nullptr);
    if (real == nullptr) return;
    std::optional<std::string> ancestor = parent_directory(real);
    std::free(real);
    for (; ancestor; ancestor = parent_directory(*ancestor)) {
        const int wd = ::inotify_add_watch(fd_, ancestor->c_str(), kGitAncestorMask);
        if (wd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        Watch& watch = watches_[wd];
        watch.guards_git = true;
        if (!watch.tree && watch.waiting_roots.empty()) watch.path = *ancestor;
    }
}

bool InotifyWatcher::step() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) {
            deliver_(WatchError{"waiting for file changes failed: " + os_error_text(errno)});
            return false;
        }
        return true;
    }
    if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        if (stopping_.load()) return false;
    }
    if (fds[0].revents != 0) read_until_empty();
    flush_outbox();
    return !stopping_.load();
}

void InotifyWatcher::read_until_empty() {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                std::lock_guard<std::mutex> lock(mutex_);
                outbox_.push_back(
                    WatchError{"reading file changes failed: " + os_error_text(errno)});
            }
            break;
        }
        const DecodedRecords decoded =
            decode_inotify_buffer(buffer_.data(), static_cast<std::size_t>(n));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& record : decoded.records) handle_record(record);
        }
        // New folders are watched and listed without the lock, each within its bound.
        run_queued_walks();
        bool awaiting_drain = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            awaiting_drain =
                !walk_reported_.empty() || !moved_away_.empty() || !moved_links_.empty();
        }
        // Deliver each buffer at once: the next read may find the queue already refilled.
        flush_outbox();
        // The kernel fills a read with every whole record that fits: room left for the
        // largest record means the queue was empty when we read, and one more read would only
        // say so. Not after a walk or a move, though: what the kernel queued while we handled
        // them must be read before they are settled.
        const bool room_left = buffer_.size() - static_cast<std::size_t>(n) >= kLargestRecord;
        if (room_left && !awaiting_drain) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    settle_after_drain();
}

void InotifyWatcher::flush_outbox() {
    std::vector<WatchResult> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out.swap(outbox_);
    }
    for (auto& result : out) deliver_(std::move(result));
}

Result<int> InotifyWatcher::run_walk(const Walk& walk) {
    std::lock_guard<std::mutex> one_walk(walk_mutex_);
    std::vector<std::string> pending{walk.top};
    int top_wd = -1;
    bool at_top = true;
    // A watcher being discarded lists nothing more: each folder may cost a whole bound.
    while (!pending.empty() && !stopping_.load()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        const bool is_top = std::exchange(at_top, false);
        // Links below a root are never followed: a link to "/" would watch the whole disk.
        const std::uint32_t mask = kTreeMask | (is_top && walk.follow_top ? 0u : IN_DONT_FOLLOW);
        const std::optional<FolderLister::Listing> listing = lister_.watch_and_list(dir, mask);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!listing) {
            if (is_top && walk.failures == Failures::fail) {
                return Error{stalled_text(dir, lister_.bound())};
            }
            outbox_.push_back(WatchError{stalled_text(dir, lister_.bound())});
            continue;
        }
        if (listing->wd < 0) {
            const int err = listing->error;
            if (err == ENOSPC) {
                if (walk.failures == Failures::fail) return Error{limit_text(dir)};
                // Every further watch would fail the same way: one message is enough.
                outbox_.push_back(WatchError{limit_text(dir)});
                break;
            }
            if (is_top && walk.failures == Failures::fail) {
                return Error{
                    "cannot watch " + dir + ": " + os_error_text(err) +
                    "; check that it is a readable folder, or leave it out of --watch-paths"};
            }
            // Gone (or moved on) before its turn came: its parent's watch reported that, and
            // the new name, if any, is walked in its own turn.
            if (err == ENOENT) continue;
            outbox_.push_back(WatchError{unwatchable_text(dir, err)});
            continue;
        }
        if (is_top) top_wd = listing->wd;
        register_listing(walk, dir, *listing, pending);
    }
    if (walk.root) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (roots_[*walk.root].wd == kWalkQueued) {
            roots_[*walk.root].wd = top_wd;
            // Gone again before it could be watched: wait for it once more. (A folder there
            // that cannot be watched stays unwatched, as a root that cannot be added at start.)
            if (top_wd < 0 && !is_directory(walk.top)) recheck_root(*walk.root, true);
        }
    }
    return top_wd;
}

void InotifyWatcher::run_queued_walks() {
    for (;;) {
        std::vector<Walk> walks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            walks.swap(walks_);
        }
        if (walks.empty()) return;
        for (const Walk& walk : walks) (void)run_walk(walk);
    }
}

bool InotifyWatcher::register_listing(const Walk& walk, const std::string& dir,
                                      const FolderLister::Listing& listing,
                                      std::vector<std::string>& pending) {
    Watch& watch = watches_[listing.wd];
    if (watch.tree) {
        // Already part of a tree: the same directory reached again (an overlapping root, a
        // create already walked). Its subtree is covered, unless events were lost.
        if (!walk.rescan) return false;
        if (watch.path != dir) {
            // Moved while its events were lost: known from now on under its new name.
            const auto old = tree_wds_.find(watch.path);
            if (old != tree_wds_.end() && old->second == listing.wd) tree_wds_.erase(old);
            watch.path = dir;
            tree_wds_[dir] = listing.wd;
        }
    } else {
        watch.tree = true;
        watch.path = dir;
        tree_wds_[dir] = listing.wd;
    }
    // What the folder holds now; changes after the listing come as events, read after this.
    watch.specials.clear();
    for (const FolderLister::Entry& entry : listing.entries) {
        if (kind_of_entry_type(entry.type) == ItemKind::other) watch.specials.insert(entry.name);
        std::string path = child_path(dir, entry.name);
        if (walk.entries == Entries::reported) {
            outbox_.push_back(WatchEvent::created(kind_of_entry_type(entry.type), path));
            walk_reported_.insert(path);
        }
        if (entry.type == DT_DIR) pending.push_back(std::move(path));
    }
    return true;
}

void InotifyWatcher::handle_record(const InotifyRecord& record) {
    if (record.mask & IN_Q_OVERFLOW) {
        outbox_.push_back(WatchError{
            "events were lost: changes came faster than they were read and the kernel's queue "
            "overflowed; changes made in that moment are not reported (raising "
            "fs.inotify.max_queued_events makes this rarer)"});
        // Folders made in that moment were never watched: walk every root again and take in
        // what is missing. What the walk finds is not reported: nothing says what changed.
        for (const Root& root : roots_) {
            if (root.wd < 0) continue;
            Walk walk;
            walk.top = root.path;
            walk.follow_top = true;
            walk.rescan = true;
            walks_.push_back(std::move(walk));
        }
        return;
    }
    const auto found = watches_.find(record.wd);
    if (found == watches_.end()) return;  // a watch we already let go
    if (record.mask & IN_IGNORED) {
        forget_watch(record.wd);
        return;
    }
    if (record.name.empty()) {
        handle_self(record.wd, record.mask);
        return;
    }
    const bool tree = found->second.tree;
    const bool roots_waiting = !found->second.waiting_roots.empty();
    // Above a root only a `.git` entry matters (a tree reports its own entries itself).
    if (!tree && found->second.guards_git && record.name == ".git" &&
        (record.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))) {
        outbox_.push_back(
            WatchEvent::of_kind(WatchKind::other, child_path(found->second.path, record.name)));
    }
    // handle_entry reads the directory's path before it changes any watch.
    if (tree) handle_entry(found->second.path, record);
    if (roots_waiting && (record.mask & IN_ISDIR) && (record.mask & (IN_CREATE | IN_MOVED_TO))) {
        const auto still = watches_.find(record.wd);
        if (still == watches_.end()) return;
        const std::vector<std::size_t> waiting = still->second.waiting_roots;
        for (const std::size_t root : waiting) recheck_root(root, (record.mask & IN_CREATE) != 0);
    }
}

void InotifyWatcher::handle_entry(const std::string& dir, const InotifyRecord& record) {
    std::string path = child_path(dir, record.name);  // `dir` may not outlive the next change
    const std::uint32_t mask = record.mask;
    if (mask & IN_CREATE) {
        const ItemKind item = created_item_kind(mask, path);
        note_kind(record.wd, record.name, item);
        // A walk of a new directory may have reported this entry already.
        if (walk_reported_.erase(path) == 0) outbox_.push_back(*watch_event_for(mask, path, item));
        if (item == ItemKind::folder) {
            Walk walk;
            walk.top = path;
            walk.entries = Entries::reported;
            walks_.push_back(std::move(walk));
        }
        return;
    }
    const ItemKind known = entry_kind(record, path);
    if (mask & (IN_DELETE | IN_MOVED_FROM)) walk_reported_.erase(path);
    if ((mask & IN_MOVED_FROM) && (mask & IN_ISDIR)) {
        moved_away_[record.cookie] = MovedAway{path, detach_subtree(path)};
    }
    if ((mask & IN_MOVED_TO) && (mask & IN_ISDIR)) {
        const auto pair = moved_away_.find(record.cookie);
        if (pair != moved_away_.end() && !pair->second.subtree.empty()) {
            attach_subtree(std::move(pair->second.subtree), pair->second.from, path);
            moved_away_.erase(pair);
        } else {
            // Moved in from outside: watched from now on, its existing entries not reported.
            Walk walk;
            walk.top = path;
            walks_.push_back(std::move(walk));
        }
    }
    if (auto event = watch_event_for(mask, std::move(path), known)) {
        outbox_.push_back(std::move(*event));
    }
}

ItemKind InotifyWatcher::entry_kind(const InotifyRecord& record, const std::string& path) {
    const std::uint32_t mask = record.mask;
    ItemKind item = ItemKind::file;
    if (mask & IN_ISDIR) {
        item = ItemKind::folder;
    } else if (mask & IN_MOVED_TO) {
        // A link moved within the trees is known by its old name. Anything else is looked at
        // as it arrives, as at a creation: nothing was known of a name from elsewhere, and a
        // file needs no memory of its move.
        item = moved_links_.erase(record.cookie) != 0 ? ItemKind::other
                                                      : created_item_kind(mask, path);
    } else if (const auto found = watches_.find(record.wd); found != watches_.end()) {
        item = found->second.specials.count(record.name) != 0 ? ItemKind::other : ItemKind::file;
    }
    if ((mask & IN_MOVED_FROM) && item == ItemKind::other) moved_links_.insert(record.cookie);
    if (mask & (IN_DELETE | IN_MOVED_FROM)) {
        note_kind(record.wd, record.name, ItemKind::unspecified);
    }
    if (mask & IN_MOVED_TO) note_kind(record.wd, record.name, item);
    return item;
}

void InotifyWatcher::note_kind(int wd, const std::string& name, ItemKind item) {
    const auto found = watches_.find(wd);
    if (found == watches_.end()) return;
    if (item == ItemKind::other) {
        found->second.specials.insert(name);
    } else {
        found->second.specials.erase(name);  // gone, or a file or folder under that name now
    }
}

void InotifyWatcher::handle_self(int wd, std::uint32_t mask) {
    if (!(mask & (IN_DELETE_SELF | IN_MOVE_SELF))) return;
    for (std::size_t i = 0; i < roots_.size(); ++i) {
        if (roots_[i].wd != wd) continue;
        // A deleted directory's inode number may be handed to the next one made there; only a
        // directory moved away still owns its number and can be recognised when it comes back.
        if (mask & IN_DELETE_SELF) {
            roots_[i].device = 0;
            roots_[i].inode = 0;
        }
        root_gone(i);
    }
    // A directory we waited in went away itself: wait further up.
    const auto found = watches_.find(wd);
    if (found == watches_.end()) return;
    const std::vector<std::size_t> waiting = found->second.waiting_roots;
    for (const std::size_t root : waiting) {
        release_ancestor(root);
        recheck_root(root, true);
    }
}

void InotifyWatcher::forget_watch(int wd) {
    const auto found = watches_.find(wd);
    if (found == watches_.end()) return;
    const Watch watch = std::move(found->second);
    watches_.erase(found);
    if (watch.tree) {
        // The path may already belong to a newer directory of the same name.
        const auto entry = tree_wds_.find(watch.path);
        if (entry != tree_wds_.end() && entry->second == wd) tree_wds_.erase(entry);
    }
    for (std::size_t i = 0; i < roots_.size(); ++i) {
        if (roots_[i].wd == wd) root_gone(i);  // unmounted, or gone without a self event
        if (roots_[i].ancestor_wd == wd) {
            roots_[i].ancestor_wd = -1;
            recheck_root(i, true);
        }
    }
}

void InotifyWatcher::root_gone(std::size_t root) {
    // A root moved away keeps its inode and so its watches: they must not report the moved
    // tree under the root's path.
    drop_subtree(detach_subtree(roots_[root].path));
    roots_[root].wd = -1;
    recheck_root(root, true);
}

void InotifyWatcher::recheck_root(std::size_t root, bool created) {
    // Each turn either ends or moves the wait one directory closer to the root.
    for (int turn = 0; turn < 256; ++turn) {
        Root& r = roots_[root];
        if (r.wd != -1) return;  // watched, or about to be
        struct stat st {};
        if (::stat(r.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // The directory we watched before, moved away and back, holds nothing new.
            const bool same = st.st_dev == r.device && st.st_ino == r.inode;
            r.device = st.st_dev;
            r.inode = st.st_ino;
            release_ancestor(root);
            Walk walk;
            walk.top = r.path;
            walk.follow_top = true;
            walk.entries = created && !same ? Entries::reported : Entries::silent;
            walk.root = root;
            r.wd = kWalkQueued;
            walks_.push_back(std::move(walk));
            return;
        }
        std::optional<std::string> ancestor = parent_directory(r.path);
        while (ancestor && !is_directory(*ancestor)) ancestor = parent_directory(*ancestor);
        if (!ancestor) return;
        const int wd = ::inotify_add_watch(fd_, ancestor->c_str(), kAncestorMask);
        if (wd < 0) {
            if (errno == ENOSPC) {
                outbox_.push_back(WatchError{limit_text(*ancestor)});
                return;
            }
            continue;  // gone in between: look again
        }
        if (wd == r.ancestor_wd) return;  // already waiting there
        release_ancestor(root);
        Watch& watch = watches_[wd];
        if (!watch.tree) watch.path = *ancestor;
        watch.waiting_roots.push_back(root);
        roots_[root].ancestor_wd = wd;
        // Loop: the root, or a directory closer to it, may have appeared meanwhile.
    }
}

void InotifyWatcher::release_ancestor(std::size_t root) {
    const int wd = std::exchange(roots_[root].ancestor_wd, -1);
    const auto found = watches_.find(wd);
    if (wd < 0 || found == watches_.end()) return;
    auto& waiting = found->second.waiting_roots;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), root), waiting.end());
    if (waiting.empty() && !found->second.tree && !found->second.guards_git) {
        ::inotify_rm_watch(fd_, wd);
        watches_.erase(found);
    }
}

InotifyWatcher::Subtree InotifyWatcher::detach_subtree(const std::string& path) {
    Subtree subtree;
    const std::string below = path == "/" ? "/" : path + "/";
    auto it = tree_wds_.find(path);
    if (it != tree_wds_.end()) {
        subtree.emplace_back(it->first, it->second);
        it = tree_wds_.erase(it);
    }
    for (it = tree_wds_.lower_bound(below);
         it != tree_wds_.end() && it->first.compare(0, below.size(), below) == 0;) {
        subtree.emplace_back(it->first, it->second);
        it = tree_wds_.erase(it);
    }
    return subtree;
}

void InotifyWatcher::attach_subtree(Subtree subtree, const std::string& from,
                                    const std::string& to) {
    for (auto& [path, wd] : subtree) {
        std::string moved = to + path.substr(from.size());
        const auto found = watches_.find(wd);
        if (found == watches_.end()) continue;  // its watch ended meanwhile
        found->second.path = moved;
        tree_wds_[std::move(moved)] = wd;
    }
}

void InotifyWatcher::drop_subtree(Subtree subtree) {
    for (const auto& entry : subtree) {
        const int wd = entry.second;
        const auto found = watches_.find(wd);
        if (found == watches_.end()) continue;
        if (!found->second.waiting_roots.empty() || found->second.guards_git) {
            found->second.tree = false;  // still needed to wait for a root, or for `.git`
            found->second.specials.clear();
            continue;
        }
        ::inotify_rm_watch(fd_, wd);
        watches_.erase(found);
    }
}

void InotifyWatcher::settle_after_drain() {
    // The kernel queues both names of a rename together, so with the queue empty a directory
    // still held apart was moved out of every tree.
    for (auto& [cookie, moved] : moved_away_) drop_subtree(std::move(moved.subtree));
    moved_away_.clear();
    moved_links_.clear();
    // Every record queued before a walk finished has been read: none can repeat its reports.
    walk_reported_.clear();
}

}  // namespace strimlet
