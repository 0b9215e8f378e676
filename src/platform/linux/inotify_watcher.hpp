// The Linux file watcher: recursive watching on inotify, which watches single directories, so
// the tree is kept by hand. Every directory below a root gets its own watch; directories that
// appear later are watched and then walked (what was created in them before the watch took
// hold is reported as created, as FSEvents would); directories moved within the tree keep
// their watches under the new path; a root that vanishes is watched for through its nearest
// existing ancestor and taken in again when it reappears. Links below a root are not followed,
// and each is remembered as a link while its name lasts, so its own changes say so.
// Each root's ancestors are watched for `.git` entries only. After the kernel's queue
// overflowed, the roots are walked again and every folder not yet watched is taken in.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_access/file_watcher.hpp"

namespace strimlet {

// One record of the kernel's event buffer. `name` is the entry inside the watched directory
// (empty for an event about the directory itself), bytes as the kernel gave them.
struct InotifyRecord {
    int wd = 0;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
    friend bool operator==(const InotifyRecord&, const InotifyRecord&) = default;
};

struct DecodedRecords {
    std::vector<InotifyRecord> records;
    bool malformed = false;  // the buffer ended inside a record; what came before is kept
};

// Decodes the bytes of one read from an inotify descriptor. Pure, for any bytes at all.
DecodedRecords decode_inotify_buffer(const unsigned char* data, std::size_t size);

// The watcher event for one record about the entry `path`; none for masks that are not file
// changes, and for a folder's or a link's own times, owner or mode. `known` is what the entry
// was known to be when its name was seen (a created entry: see created_item_kind); the kernel's
// own mark of a folder wins over it.
std::optional<WatchEvent> watch_event_for(std::uint32_t mask, std::string path, ItemKind known);

// What a created entry is: a directory when the kernel says so, else what lstat finds now
// (a regular file is a file, a link or anything else is other, an entry already gone a file).
// Never followed through a link: a link is other whatever it leads to.
ItemKind created_item_kind(std::uint32_t mask, const std::string& path);

// A descriptor closed when its last holder lets go: a listing stuck in the kernel may return
// long after the watcher is gone, and must not add a watch through a number that names
// something else by then.
struct SharedFd {
    int fd = -1;
    explicit SharedFd(int f) : fd(f) {}
    ~SharedFd();
    SharedFd(const SharedFd&) = delete;
    SharedFd& operator=(const SharedFd&) = delete;
};

// A folder is watched and listed on a thread of its own, so a listing that never returns (a
// stalled FUSE or network mount) costs the watcher one bound, not every change after it.
class FolderLister {
  public:
    struct Entry {
        std::string name;
        unsigned char type = 0;  // DT_DIR, DT_REG, or another d_type, looked up when unknown
    };
    struct Listing {
        int wd = -1;    // the watch; -1 when it could not be added
        int error = 0;  // why not
        std::vector<Entry> entries;
    };
    FolderLister(std::shared_ptr<const SharedFd> fd, std::chrono::milliseconds bound);
    ~FolderLister();
    FolderLister(const FolderLister&) = delete;
    FolderLister& operator=(const FolderLister&) = delete;

    // Adds a watch on `dir` with `mask` to the inotify instance of `fd` and lists the folder.
    // Blocks for the bound at most. None when that did not end within it: the folder is given
    // up, and its work is left to finish on its own.
    std::optional<Listing> watch_and_list(const std::string& dir, std::uint32_t mask);

    std::chrono::milliseconds bound() const { return bound_; }

  private:
    struct Worker;
    std::shared_ptr<const SharedFd> fd_;
    std::shared_ptr<Worker> worker_;  // none until needed, and after one is given up
    std::chrono::milliseconds bound_;
    std::size_t stuck_ = 0;  // workers given up on, still waiting in the kernel
};

// How long one folder's watch and listing may take before it is skipped.
inline constexpr std::chrono::milliseconds kListingBound{3000};

class InotifyWatcher final : public FileWatcher {
  public:
    // Opens the inotify descriptor and starts the watcher's own thread.
    static Result<std::unique_ptr<InotifyWatcher>> create(
        Delivery deliver, std::chrono::milliseconds listing_bound = kListingBound);
    ~InotifyWatcher() override;
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    Result<void> add_recursive(const std::string& root) override;

  private:
    enum class Entries { silent, reported };
    enum class Failures { fail, report };

    struct Watch {
        std::string path;                        // where the directory is, as reported
        bool tree = false;                       // part of a watched tree
        bool guards_git = false;                 // above a root: watched for `.git` entries
        std::vector<std::size_t> waiting_roots;  // vanished roots waiting below this directory
        // Entries of a tree's directory known to be links or other special files, by name: the
        // kernel marks a folder's events but not a link's, and once a link is removed or
        // renamed, or is touched through a name that leads elsewhere, a look at the path can no
        // longer tell. Only such names are kept, and each is forgotten when it goes away.
        std::unordered_set<std::string> specials;
    };
    struct Root {
        std::string path;
        int wd = -1;           // -1 while the root is gone, kWalkQueued while it is taken in
        int ancestor_wd = -1;  // where we wait for it to reappear
        dev_t device = 0;      // the directory last watched at the root's path
        ino_t inode = 0;
    };
    using Subtree = std::vector<std::pair<std::string, int>>;
    struct MovedAway {
        std::string from;
        Subtree subtree;
    };
    // A tree to watch and list, queued while the lock is held and walked without it.
    struct Walk {
        std::string top;
        bool follow_top = false;
        Entries entries = Entries::silent;
        Failures failures = Failures::report;
        bool rescan = false;              // list folders already watched too (after lost events)
        std::optional<std::size_t> root;  // the root this walk takes in again
    };
    static constexpr int kWalkQueued = -2;

    InotifyWatcher(Delivery deliver, std::shared_ptr<const SharedFd> fd, int wake_fd,
                   std::chrono::milliseconds bound);

    // One turn of the watcher's own thread: waits for the kernel or a wake-up, reads until the
    // queue is empty and delivers. False once the watcher is being discarded.
    bool step();
    void read_until_empty();
    void flush_outbox();
    void wake();

    // Takes mutex_ only between folders: the listing itself runs without it.
    Result<int> run_walk(const Walk& walk);
    void run_queued_walks();
    void watch_root_ancestors(const std::string& root);

    // Everything below runs with mutex_ held.
    // False when the folder was already part of a tree and is not listed again.
    bool register_listing(const Walk& walk, const std::string& dir,
                          const FolderLister::Listing& listing, std::vector<std::string>& pending);
    void handle_record(const InotifyRecord& record);
    void handle_entry(const std::string& dir, const InotifyRecord& record);
    // What the entry of a record other than a creation is, from what was known when its name
    // came (a folder the kernel marks itself); keeps that knowledge as names come and go.
    ItemKind entry_kind(const InotifyRecord& record, const std::string& path);
    // Remembers the entry `name` of the directory of `wd` as a link or special file, or forgets
    // it as one.
    void note_kind(int wd, const std::string& name, ItemKind item);
    void handle_self(int wd, std::uint32_t mask);
    void forget_watch(int wd);
    void root_gone(std::size_t root);
    void recheck_root(std::size_t root, bool created);
    void release_ancestor(std::size_t root);
    Subtree detach_subtree(const std::string& path);
    void attach_subtree(Subtree subtree, const std::string& from, const std::string& to);
    void drop_subtree(Subtree subtree);
    void settle_after_drain();

    Delivery deliver_;
    std::shared_ptr<const SharedFd> fd_owner_;  // closed once no stuck listing holds it
    int fd_;
    int wake_fd_;
    std::atomic<bool> stopping_{false};
    std::vector<unsigned char> buffer_;
    FolderLister lister_;
    // One walk at a time: start-up's on the caller's thread, the rest on the watcher's own.
    std::mutex walk_mutex_;

    // Shared between add_recursive on the caller's thread and the watcher's own thread.
    std::mutex mutex_;
    std::unordered_map<int, Watch> watches_;
    std::map<std::string, int> tree_wds_;  // ordered, so a subtree is one range of paths
    std::vector<Root> roots_;
    // A directory moved away, held apart until its new name shows up (a move within the tree)
    // or the queue runs dry (a move out of the tree).
    std::unordered_map<std::uint32_t, MovedAway> moved_away_;
    // Links and other special files moved away, by the move's cookie, until the new name shows
    // up or the queue runs dry: the name that arrives is known by the one that left.
    std::unordered_set<std::uint32_t> moved_links_;
    // Entries a walk reported as created; the kernel may still report some of them itself.
    std::unordered_set<std::string> walk_reported_;
    std::vector<Walk> walks_;
    std::vector<WatchResult> outbox_;

    std::thread thread_;  // last: started once everything above exists
};

}  // namespace strimlet
