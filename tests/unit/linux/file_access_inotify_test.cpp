/*
 * Tests the Linux inotify watcher in two parts. The first part covers the pure pieces: decoding
 * hand-built inotify record bytes, mapping event masks to WatchEvents, and deciding what kind of
 * entry a new name is. The second runs an InotifyWatcher on real temporary directories. A
 * Collector receives each WatchResult on the watcher's delivery thread; it can hold that thread
 * inside a delivery, so the kernel queue fills while the test changes files, and it lets the test
 * wait for a given result. Each test watches a tree, changes it, then calls sync so that
 * everything before has been delivered before the whole list of events about a path is compared.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "case_names.hpp"
#include "file_access_fixtures.hpp"
#include "platform/linux/inotify_watcher.hpp"

namespace strimlet {
namespace {

using testing::TempDir;
using testing::wait_for;

// --- the pure pieces ---------------------------------------------------------------------

std::string header_bytes(int wd, std::uint32_t mask, std::uint32_t cookie,
                         std::uint32_t field_len) {
    // Sixteen bytes laid out like struct inotify_event's header in host byte order: watch
    // descriptor, mask, cookie, then the length of the name field that follows.
    std::string out(16, '\0');
    std::memcpy(out.data(), &wd, 4);
    std::memcpy(out.data() + 4, &mask, 4);
    std::memcpy(out.data() + 8, &cookie, 4);
    std::memcpy(out.data() + 12, &field_len, 4);
    return out;
}

// A full record: the header, then a name field of field_len bytes holding the name followed by NUL
// padding, e.g. a one-byte name with field_len 16 makes a 32-byte record.
std::string record_bytes(int wd, std::uint32_t mask, std::uint32_t cookie, const std::string& name,
                         std::uint32_t field_len) {
    // field_len 0 gives a record with no name, as the kernel sends for events on the watched
    // folder itself.
    std::string field(field_len, '\0');
    field.replace(0, name.size(), name);
    return header_bytes(wd, mask, cookie, field_len) + field;
}

DecodedRecords decode(const std::string& bytes) {
    return decode_inotify_buffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size());
}

// Three records: one with no name, one with a padded name holding a non-ASCII byte and a space,
// and a queue overflow with descriptor -1. The decoded name loses its NUL padding and keeps its
// bytes as they are.
TEST(InotifyDecoding, ReadsRecordsWithPaddedNames) {
    const std::string bytes = record_bytes(1, IN_DELETE_SELF, 0, "", 0) +
                              record_bytes(2, IN_MOVED_FROM | IN_ISDIR, 77, "a\xff b", 16) +
                              record_bytes(-1, IN_Q_OVERFLOW, 0, "", 0);
    const auto decoded = decode(bytes);
    EXPECT_FALSE(decoded.malformed);
    EXPECT_EQ(decoded.records,
              (std::vector<InotifyRecord>{{1, IN_DELETE_SELF, 0, ""},
                                          {2, IN_MOVED_FROM | IN_ISDIR, 77, "a\xff b"},
                                          {-1, IN_Q_OVERFLOW, 0, ""}}));
}

// Each record here is 32 bytes. Cuts of 1 and 15 bytes stop inside the second header, and 20 stops
// inside its name. Every time, the first record is kept and the buffer is marked malformed.
TEST(InotifyDecoding, KeepsWhatCameBeforeATruncatedRecord) {
    const std::string whole = record_bytes(3, IN_CREATE, 0, "f", 16);
    for (const std::size_t cut : {std::size_t{1}, std::size_t{15}, std::size_t{20}}) {
        const auto decoded = decode(whole + whole.substr(0, cut));
        EXPECT_TRUE(decoded.malformed) << cut;
        EXPECT_EQ(decoded.records.size(), 1u) << cut;
    }
    // A name length far past the buffer is caught, not trusted.
    const auto lying = decode(header_bytes(3, IN_CREATE, 0, 0xFFFFFFF0u) + std::string(16, 'n'));
    // The header claims a name length close to 2^32 while only 16 bytes follow, so no record is
    // made from it.
    EXPECT_TRUE(lying.malformed);
    EXPECT_TRUE(lying.records.empty());
    // An empty buffer decodes to no records.
    EXPECT_TRUE(decode("").records.empty());
}

struct MaskCase {
    std::uint32_t mask;
    ItemKind known;  // what the entry was known to be when its name was seen
    // The event expected, or nullopt where the mask must produce nothing.
    std::optional<WatchEvent> event;
};

class InotifyMasks : public ::testing::TestWithParam<MaskCase> {};

// watch_event_for gets the mask, the full path of the entry, and the kind the entry was last known
// to have.
TEST_P(InotifyMasks, MapToWatcherEvents) {
    EXPECT_EQ(watch_event_for(GetParam().mask, "/r/e", GetParam().known), GetParam().event);
}

constexpr ItemKind kFile = ItemKind::file;
// A symbolic link counts as ItemKind::other, as does a FIFO (see InotifyCreatedKind).
constexpr ItemKind kLink = ItemKind::other;
constexpr ItemKind kFolder = ItemKind::folder;

// Per the rows below, IN_ISDIR overrides the known kind. Attribute and content changes on links
// and folders map to nothing. Close, open, access and self-deletion events map to nothing as well.
INSTANTIATE_TEST_SUITE_P(
    Table, InotifyMasks,
    ::testing::Values(
        MaskCase{IN_CREATE, kLink, WatchEvent::created(kLink, "/r/e")},
        MaskCase{IN_CREATE, kFile, WatchEvent::created(kFile, "/r/e")},
        MaskCase{IN_DELETE, kFile, WatchEvent::removed(kFile, "/r/e")},
        MaskCase{IN_DELETE, kLink, WatchEvent::removed(kLink, "/r/e")},
        MaskCase{IN_DELETE | IN_ISDIR, kFile, WatchEvent::removed(kFolder, "/r/e")},
        MaskCase{IN_MOVED_FROM, kFile, WatchEvent::renamed(RenameMode::from, {"/r/e"}, kFile)},
        MaskCase{IN_MOVED_FROM, kLink, WatchEvent::renamed(RenameMode::from, {"/r/e"}, kLink)},
        // The kernel's mark of a folder wins: a folder moved is known as one under both names.
        MaskCase{IN_MOVED_FROM | IN_ISDIR, kFile,
                 WatchEvent::renamed(RenameMode::from, {"/r/e"}, kFolder)},
        MaskCase{IN_MOVED_TO | IN_ISDIR, kFile,
                 WatchEvent::renamed(RenameMode::to, {"/r/e"}, kFolder)},
        MaskCase{IN_MODIFY, kFile, WatchEvent::file_written("/r/e")},
        MaskCase{IN_ATTRIB, kFile,
                 WatchEvent::modified(ModifyKind::metadata_change, "/r/e", kFile)},
        // A link's own times or owner (`touch -h`, `cp -a`) change nothing it leads to.
        MaskCase{IN_ATTRIB, kLink, std::nullopt}, MaskCase{IN_MODIFY, kLink, std::nullopt},
        MaskCase{IN_ATTRIB | IN_ISDIR, kFile, std::nullopt},
        MaskCase{IN_MODIFY | IN_ISDIR, kFile, std::nullopt},
        MaskCase{IN_CLOSE_WRITE, kFile, std::nullopt}, MaskCase{IN_OPEN, kFile, std::nullopt},
        MaskCase{IN_ACCESS, kFile, std::nullopt}, MaskCase{IN_DELETE_SELF, kFile, std::nullopt}),
    CaseName{});

// created_item_kind looks at the entry itself without following a link: a link to a file gives
// other, and so does a FIFO. For a name already gone, only IN_ISDIR decides: folder with it, file
// without it.
TEST(InotifyCreatedKind, LooksAtTheEntryItself) {
    TempDir dir;
    const std::string file = dir.write("f");
    const std::string link = dir.path("l");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::string fifo = dir.path("p");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(created_item_kind(IN_CREATE, file), ItemKind::file);
    EXPECT_EQ(created_item_kind(IN_CREATE, link), ItemKind::other);
    EXPECT_EQ(created_item_kind(IN_CREATE, fifo), ItemKind::other);
    EXPECT_EQ(created_item_kind(IN_CREATE, dir.mkdirs("d")), ItemKind::folder);
    EXPECT_EQ(created_item_kind(IN_CREATE, dir.path("gone")), ItemKind::file);
    EXPECT_EQ(created_item_kind(IN_CREATE | IN_ISDIR, dir.path("gone-dir")), ItemKind::folder);
}

// --- the watcher on real directories -----------------------------------------------------

class Collector {
  public:
    // The callback runs on the watcher's thread. When hold() is in effect, it sets blocked_ and
    // waits on the gate until release(), then appends the result. Each delivery therefore lands in
    // order, and the test can stop the watcher from reading further.
    FileWatcher::Delivery delivery() {
        return [this](WatchResult result) {
            std::unique_lock<std::mutex> lock(mutex_);
            blocked_ = hold_;
            gate_open_.wait(lock, [this] { return !hold_; });
            blocked_ = false;
            results_.push_back(std::move(result));
        };
    }
    // Only deliveries that start after this call wait; one already past the gate is not held back.
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
    }
    // True while a delivery is waiting at the gate, which means the watcher's thread is stuck and
    // no longer reading the kernel queue.
    bool blocked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocked_;
    }
    // hold_ is cleared under the lock and the waiters are woken after it is released, so the woken
    // delivery can take the lock at once.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold_ = false;
        }
        gate_open_.notify_all();
    }
    // A copy, so callers can scan it while deliveries go on.
    std::vector<WatchResult> results() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }
    // Waits for up to wait_for's default limit until the result has arrived.
    bool saw(const WatchResult& wanted) {
        return wait_for([&] {
            const auto all = results();
            return std::find(all.begin(), all.end(), wanted) != all.end();
        });
    }
    // Waits at most one second, for use inside an outer retry loop where each probe should give up
    // quickly.
    bool saw_now(const WatchResult& wanted) {
        return wait_for(
            [&] {
                const auto all = results();
                return std::find(all.begin(), all.end(), wanted) != all.end();
            },
            std::chrono::seconds(1));
    }
    // The events that mention `path`, in delivery order.
    std::vector<WatchEvent> about(const std::string& path) {
        std::vector<WatchEvent> out;
        for (const auto& r : results()) {
            // WatchErrors are skipped, and an event counts if any one of its paths equals `path`.
            if (const auto* e = std::get_if<WatchEvent>(&r)) {
                if (std::find(e->paths.begin(), e->paths.end(), path) != e->paths.end())
                    out.push_back(*e);
            }
        }
        return out;
    }

  private:
    std::mutex mutex_;
    std::condition_variable gate_open_;
    // Set by hold() and cleared by release(); deliveries wait while it is true.
    bool hold_ = false;
    // True only while a delivery waits at the gate.
    bool blocked_ = false;
    std::vector<WatchResult> results_;
};

// Each test gets a fresh temporary folder with a `root` inside it and its own watcher. `markers`
// numbers the marker files so that no two sync calls reuse a name.
class InotifyWatcherTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string root = dir.mkdirs("root");
    Collector collector;
    std::unique_ptr<InotifyWatcher> watcher;
    int markers = 0;

    // The delivery refers to `collector`, a member declared before `watcher`, so the watcher is
    // always destroyed before the collector it delivers to.
    void SetUp() override {
        auto made = InotifyWatcher::create(collector.delivery());
        ASSERT_TRUE(made) << made.error().text;
        watcher = std::move(*made);
    }
    // The collector is released before the watcher is destroyed, so a test that ends while a
    // delivery is held does not leave the watcher's thread waiting at the gate during shutdown.
    void TearDown() override {
        collector.release();
        watcher.reset();
    }
    void watch(const std::string& path) {
        auto added = watcher->add_recursive(path);
        ASSERT_TRUE(added) << added.error().text;
    }
    // A fresh file in `where`; once its event is in, everything before it has been delivered.
    // Everything changed before this call has been delivered once it returns. New folders are
    // listed after the rest of the read that named them, so what a listing finds can follow a
    // marker of that same read: a second marker, made once the first was seen, comes after it.
    void sync(const std::string& where) {
        for (int round = 0; round < 2; ++round) {
            const std::string marker = where + "/.marker" + std::to_string(++markers);
            // The temporary stream creates the empty file and closes it at the end of the
            // statement.
            std::ofstream{marker};
            ASSERT_TRUE(collector.saw(WatchEvent::created(ItemKind::file, marker)));
        }
    }
    static void create_empty(const std::string& path) { std::ofstream{path}; }
    // Each append adds one byte, giving the file a content change event.
    static void append(const std::string& path) { std::ofstream(path, std::ios::app) << "x"; }
};

// A rename reports a `from` event under the old name and a `to` event under the new one, so each
// path's list ends or starts with its half of the move.
TEST_F(InotifyWatcherTest, ReportsEachKindOfChangeUnderItsPath) {
    dir.mkdirs("root/sub");
    watch(root);
    const std::string f = root + "/sub/a.txt";
    const std::string g = root + "/sub/b.txt";
    // One change at a time: the kernel merges identical events nobody has read yet.
    create_empty(f);
    ASSERT_TRUE(collector.saw(WatchEvent::created(ItemKind::file, f)));
    append(f);
    ASSERT_TRUE(collector.saw(WatchEvent::file_written(f)));
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    ASSERT_TRUE(collector.saw(WatchEvent::modified(ModifyKind::metadata_change, f, kFile)));
    ASSERT_EQ(::rename(f.c_str(), g.c_str()), 0);
    ASSERT_TRUE(collector.saw(WatchEvent::renamed(RenameMode::to, {g}, kFile)));
    ASSERT_EQ(::unlink(g.c_str()), 0);
    ASSERT_TRUE(collector.saw(WatchEvent::removed(ItemKind::file, g)));
    EXPECT_EQ(collector.about(f),
              (std::vector<WatchEvent>{WatchEvent::created(ItemKind::file, f),
                                       WatchEvent::file_written(f),
                                       WatchEvent::modified(ModifyKind::metadata_change, f, kFile),
                                       WatchEvent::renamed(RenameMode::from, {f}, kFile)}));
    EXPECT_EQ(collector.about(g),
              (std::vector<WatchEvent>{WatchEvent::renamed(RenameMode::to, {g}, kFile),
                                       WatchEvent::removed(ItemKind::file, g)}));
}

// Twenty nested trees are made faster than the watcher can add watches to them. Each file must
// still be reported exactly once, whether it was seen through an event or by listing its new
// folder, and each new folder once as a folder.
TEST_F(InotifyWatcherTest, ReportsFilesOfATreeCreatedAtOnceExactlyOnce) {
    watch(root);
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        const std::string deep = root + "/t" + std::to_string(i) + "/a/b";
        std::filesystem::create_directories(deep);
        files.push_back(deep + "/f.txt");
        create_empty(files.back());
    }
    sync(root);
    for (const auto& f : files) {
        EXPECT_EQ(collector.about(f),
                  std::vector<WatchEvent>{WatchEvent::created(ItemKind::file, f)})
            << f;
    }
    EXPECT_EQ(collector.about(root + "/t3/a"),
              std::vector<WatchEvent>{WatchEvent::created(ItemKind::folder, root + "/t3/a")});
}

// The moved-in tree is reported as one folder renamed in. Its folders are watched from then on,
// but the file it already held is never reported.
TEST_F(InotifyWatcherTest, WatchesATreeMovedInWithoutReportingWhatItHeld) {
    dir.mkdirs("outside/x/y");
    const std::string old_file = dir.write("outside/x/y/old.txt");
    watch(root);
    ASSERT_EQ(::rename(dir.path("outside/x").c_str(), (root + "/x").c_str()), 0);
    ASSERT_TRUE(collector.saw(WatchEvent::renamed(RenameMode::to, {root + "/x"}, kFolder)));
    const std::string fresh = root + "/x/y/new.txt";
    create_empty(fresh);
    ASSERT_TRUE(collector.saw(WatchEvent::created(ItemKind::file, fresh)));
    EXPECT_TRUE(collector.about(root + "/x/y/old.txt").empty());
}

// The watches follow the folder under its new name: a file made in c/b is reported under c, never
// under the old path a.
TEST_F(InotifyWatcherTest, FollowsADirectoryMovedWithinTheTree) {
    dir.mkdirs("root/a/b");
    watch(root);
    ASSERT_EQ(::rename((root + "/a").c_str(), (root + "/c").c_str()), 0);
    ASSERT_TRUE(collector.saw(WatchEvent::renamed(RenameMode::to, {root + "/c"}, kFolder)));
    create_empty(root + "/c/b/f.txt");
    ASSERT_TRUE(collector.saw(WatchEvent::created(ItemKind::file, root + "/c/b/f.txt")));
    EXPECT_TRUE(collector.about(root + "/a/b/f.txt").empty());
}

TEST_F(InotifyWatcherTest, StopsWatchingADirectoryMovedOut) {
    dir.mkdirs("root/a/b");
    dir.mkdirs("outside");
    watch(root);
    ASSERT_EQ(::rename((root + "/a").c_str(), dir.path("outside/a").c_str()), 0);
    ASSERT_TRUE(collector.saw(WatchEvent::renamed(RenameMode::from, {root + "/a"}, kFolder)));
    // The first sync makes sure the move has been handled before the file is made outside. The
    // second makes sure that any event for that file would have arrived before the checks.
    sync(root);  // the move has been taken in
    create_empty(dir.path("outside/a/b/f.txt"));
    sync(root);
    EXPECT_TRUE(collector.about(root + "/a/b/f.txt").empty());
    EXPECT_TRUE(collector.about(dir.path("outside/a/b/f.txt")).empty());
}

// The kernel marks a folder's events but not a link's: a link is known by what its name was
// when it was seen (listed, made or moved in), and stays known when its changes are read only
// after the name is gone or leads elsewhere.
TEST_F(InotifyWatcherTest, KnowsLinksByWhatTheirNamesWereWhenSeen) {
    // The checks below show that these link operations yield only creation, rename and removal
    // events, each carrying the kind the name had when the watcher saw it (kLink). The later
    // `made` file yields file events.
    const std::string target = dir.write("target.txt");
    const std::string listed = root + "/listed";
    ASSERT_EQ(::symlink(target.c_str(), listed.c_str()), 0);
    watch(root);
    const std::string made = root + "/made";
    ASSERT_EQ(::symlink(target.c_str(), made.c_str()), 0);
    ASSERT_TRUE(collector.saw(WatchEvent::created(kLink, made)));
    // AT_SYMLINK_NOFOLLOW changes the link's own times, giving IN_ATTRIB on its name. For a known
    // link that maps to nothing, and none of the lists below holds such an event.
    const auto touch_link = [](const std::string& link) {
        ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), nullptr, AT_SYMLINK_NOFOLLOW), 0);
    };
    // Read only once every name below is gone or moved.
    collector.hold();
    // The event for `first` is the delivery that gets held; once blocked() is true, everything
    // after it stays unread in the kernel queue.
    create_empty(root + "/first");
    ASSERT_TRUE(wait_for([&] { return collector.blocked(); }));
    touch_link(listed);
    touch_link(made);
    ASSERT_EQ(::rename(made.c_str(), (root + "/renamed").c_str()), 0);
    touch_link(root + "/renamed");
    ASSERT_EQ(::unlink((root + "/renamed").c_str()), 0);
    ASSERT_EQ(::rename(listed.c_str(), (root + "/listed2").c_str()), 0);
    ASSERT_EQ(::unlink((root + "/listed2").c_str()), 0);
    const std::string arriving = dir.path("arriving");
    ASSERT_EQ(::symlink(target.c_str(), arriving.c_str()), 0);
    ASSERT_EQ(::rename(arriving.c_str(), (root + "/arrived").c_str()), 0);
    // A name that was a link holds a file now.
    create_empty(made);
    append(made);
    collector.release();
    // Release the held delivery, then sync so that everything queued while it was held has been
    // delivered before the lists are compared.
    sync(root);
    EXPECT_EQ(collector.about(listed),
              (std::vector<WatchEvent>{WatchEvent::renamed(RenameMode::from, {listed}, kLink)}));
    EXPECT_EQ(
        collector.about(root + "/listed2"),
        (std::vector<WatchEvent>{WatchEvent::renamed(RenameMode::to, {root + "/listed2"}, kLink),
                                 WatchEvent::removed(kLink, root + "/listed2")}));
    EXPECT_EQ(
        collector.about(made),
        (std::vector<WatchEvent>{
            WatchEvent::created(kLink, made), WatchEvent::renamed(RenameMode::from, {made}, kLink),
            WatchEvent::created(kFile, made), WatchEvent::file_written(made)}));
    EXPECT_EQ(
        collector.about(root + "/renamed"),
        (std::vector<WatchEvent>{WatchEvent::renamed(RenameMode::to, {root + "/renamed"}, kLink),
                                 WatchEvent::removed(kLink, root + "/renamed")}));
    EXPECT_EQ(
        collector.about(root + "/arrived"),
        (std::vector<WatchEvent>{WatchEvent::renamed(RenameMode::to, {root + "/arrived"}, kLink)}));
}

// After remove_all, the removal of `sub` is reported. Once `root` is made again, it is watched
// again without another add_recursive, so the file under `again` is reported.
TEST_F(InotifyWatcherTest, TakesARootInAgainWhenItReappears) {
    dir.mkdirs("root/sub");
    watch(root);
    std::filesystem::remove_all(root);
    ASSERT_TRUE(collector.saw(WatchEvent::removed(ItemKind::folder, root + "/sub")));
    std::filesystem::create_directories(root + "/again");
    const std::string f = root + "/again/f.txt";
    create_empty(f);
    ASSERT_TRUE(collector.saw(WatchEvent::created(ItemKind::file, f)));
    // Moved away and back: watched again, nothing reported twice.
    ASSERT_EQ(::rename(root.c_str(), dir.path("parked").c_str()), 0);
    ASSERT_EQ(::rename(dir.path("parked").c_str(), root.c_str()), 0);
    // The watch is back once a fresh file in it is reported.
    int attempt = 0;
    ASSERT_TRUE(wait_for([&] {
        const std::string probe = root + "/again/probe" + std::to_string(++attempt);
        create_empty(probe);
        return collector.saw_now(WatchEvent::created(ItemKind::file, probe));
    }));
    append(f);
    sync(root);
    // Coming back after the move must not report `f` a second time as created.
    EXPECT_EQ(collector.about(f).size(), 2u);  // its creation and the append
}

// The link given as the root is followed, and events are reported under the link's path. A link
// found inside the tree is not followed, so nothing made behind it is reported under either path.
TEST_F(InotifyWatcherTest, FollowsALinkAtTheRootButNoneBelow) {
    const std::string real = dir.mkdirs("real");
    const std::string outside = dir.mkdirs("outside");
    const std::string link_root = dir.path("link-root");
    ASSERT_EQ(::symlink(real.c_str(), link_root.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (real + "/to-outside").c_str()), 0);
    watch(link_root);
    create_empty(outside + "/hidden.txt");
    create_empty(real + "/seen.txt");
    ASSERT_TRUE(collector.saw(WatchEvent::created(ItemKind::file, link_root + "/seen.txt")));
    sync(link_root);
    EXPECT_TRUE(collector.about(link_root + "/to-outside/hidden.txt").empty());
    EXPECT_TRUE(collector.about(outside + "/hidden.txt").empty());
}

TEST_F(InotifyWatcherTest, ReportsAnOverflowAndCarriesOn) {
    watch(root);
    const std::string a = dir.write("root/a");
    const std::string b = dir.write("root/b");
    // Hold the watcher's thread inside its first delivery while the kernel queue overfills.
    collector.hold();
    create_empty(root + "/first");
    ASSERT_TRUE(wait_for([&] { return collector.blocked(); }));
    // The kernel's queue length is read from /proc; the 16384 stays when that file cannot be
    // opened.
    std::size_t limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    // Limit plus 100 changes overfill the queue. For i = 0, 1, 2, 3 the calls set b 0600, a 0600,
    // b 0644, a 0644, so each call really changes a file's mode and no two queued events in a row
    // are the same.
    for (std::size_t i = 0; i < limit + 100; ++i) {
        // Alternating files: the kernel merges only identical consecutive events.
        ASSERT_EQ(::chmod((i % 2 ? a : b).c_str(), i % 4 < 2 ? 0600 : 0644), 0);
    }
    // Made while the queue is full: its creation is among the events lost.
    dir.mkdirs("root/during/deeper");
    collector.release();
    // The overflow must arrive as a WatchError that says events were lost and names the sysctl to
    // raise.
    ASSERT_TRUE(wait_for([&] {
        for (const auto& r : collector.results()) {
            const auto* e = std::get_if<WatchError>(&r);
            if (e && e->text.find("events were lost") != std::string::npos &&
                e->text.find("fs.inotify.max_queued_events") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    // Walked again after the overflow: the folder made in that moment is watched, and what the
    // walk found there is not reported.
    const std::string later = root + "/during/deeper/later.txt";
    create_empty(later);
    ASSERT_TRUE(collector.saw(WatchEvent::created(ItemKind::file, later)));
    // The folder made during the overflow is found by walking the tree again, but that walk
    // reports nothing it finds.
    EXPECT_TRUE(collector.about(root + "/during/deeper").empty());
    // A last sync shows that the watcher still reports new files at the root after the overflow.
    sync(root);
}

// Only the root a/b/root is watched, yet a .git made in a folder above it is reported as a
// WatchKind::other event. Its removal is reported too, making two events, while other entries made
// there are not reported.
TEST_F(InotifyWatcherTest, ReportsGitEntriesInTheFoldersAboveARoot) {
    const std::string inner = dir.mkdirs("a/b/root");
    watch(inner);
    const std::string git_above = dir.path("a/.git");
    std::filesystem::create_directories(git_above);
    ASSERT_TRUE(collector.saw(WatchEvent::of_kind(WatchKind::other, git_above)));
    std::filesystem::remove(git_above);
    // Anything else made there is no concern of ours.
    create_empty(dir.path("a/unrelated.txt"));
    sync(inner);
    EXPECT_EQ(collector.about(git_above).size(), 2u);
    EXPECT_TRUE(collector.about(dir.path("a/unrelated.txt")).empty());
}

// add_recursive on a plain file fails, and its error text names the path it was given.
TEST_F(InotifyWatcherTest, FailsForARootThatCannotBeWatched) {
    const auto added = watcher->add_recursive(dir.write("plain-file"));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().text.find("plain-file"), std::string::npos);
}

}  // namespace
}  // namespace strimlet
