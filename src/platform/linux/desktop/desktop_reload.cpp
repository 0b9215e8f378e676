// Keeping the desktop database current: a thread that sleeps in inotify until an applications
// folder changes, lets a burst of changes (a package install writes many files) settle, reads
// the whole database again and hands it to the resolver. Ticks only ever look it up.
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/file_status.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"
#include "platform/linux/desktop/desktop_app_resolver.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {
namespace {

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR;
// The parent of a folder that does not exist yet is watched for its creation only.
constexpr std::uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// Changes closer together than this are one change; a long burst is cut at kSettleMaxMs.
constexpr int kSettleMs = 200;
constexpr std::int64_t kSettleMaxMs = 2000;
constexpr int kMaxWatchDepth = 3;
constexpr std::string_view kApplications = "applications";

std::vector<std::string> subfolders(const std::string& folder) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + std::string(name);
        if (is_directory(path)) out.push_back(path);
    }
    ::closedir(dir);
    return out;
}

class FolderWatch {
  public:
    explicit FolderWatch(std::vector<std::string> folders) : folders_(std::move(folders)) {}
    ~FolderWatch() {
        if (fd_ >= 0) ::close(fd_);
    }

    Result<void> open() {
        fd_ = ::inotify_init1(IN_CLOEXEC);
        if (fd_ < 0) return Error{"inotify: " + os_error_text(errno)};
        return {};
    }

    // Watches every folder that exists (with its subfolders) and the parent of each that does
    // not, so a folder made later is seen. Adding a watch again only renews it.
    void watch_all() {
        std::unordered_set<int> parents;
        for (const std::string& folder : folders_) {
            if (watch_tree(folder, 0)) continue;
            const std::size_t slash = folder.rfind('/');
            const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
            const int wd = ::inotify_add_watch(fd_, parent.c_str(), kParentEvents);
            if (wd >= 0) parents.insert(wd);
        }
        // A parent whose folder now exists would only report the rest of its busy life.
        for (const int wd : parents_) {
            if (parents.count(wd) == 0) ::inotify_rm_watch(fd_, wd);
        }
        parents_ = std::move(parents);
    }

    // Blocks until a change that matters arrives, then until changes stop for kSettleMs.
    // False when inotify itself fails.
    bool wait_for_change() {
        while (!read_relevant(-1)) {
            if (failed_) return false;
        }
        const Instant began = system_monotonic_clock().now();
        while (millis_between(began, system_monotonic_clock().now()) < kSettleMaxMs &&
               read_relevant(kSettleMs)) {
        }
        return !failed_;
    }

    const std::vector<std::string>& folders() const { return folders_; }

  private:
    bool watch_tree(const std::string& folder, int depth) {
        const int wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderEvents);
        if (wd < 0) return false;
        if (depth >= kMaxWatchDepth) return true;
        // Vendor subfolders (kde4/) hold entries too.
        for (const std::string& child : subfolders(folder)) watch_tree(child, depth + 1);
        return true;
    }

    // Reads what is there within `timeout_ms`; true when any event concerns the database.
    bool read_relevant(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) return false;
        if (ready < 0) {
            failed_ = true;
            return false;
        }
        if (ready == 0) return false;
        alignas(inotify_event) char buf[16 * 1024];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
        if (n <= 0) {
            failed_ = true;
            return false;
        }
        bool relevant = false;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            // A dropped watch says so; what dropped it was reported on its own.
            if ((e->mask & IN_IGNORED) != 0) continue;
            const bool on_parent = parents_.count(e->wd) != 0;
            // A parent sees every change of its folder (~/.local/share is busy); only the
            // applications folder appearing there matters. An overflow may hide anything.
            if ((e->mask & IN_Q_OVERFLOW) != 0 || !on_parent ||
                (e->len > 0 && std::string_view(e->name) == kApplications)) {
                relevant = true;
            }
        }
        return relevant;
    }

    std::vector<std::string> folders_;
    int fd_ = -1;
    bool failed_ = false;
    std::unordered_set<int> parents_;
};

void reload_forever(std::shared_ptr<DesktopAppResolver> resolver,
                    std::vector<std::string> folders) {
    FolderWatch watch(std::move(folders));
    if (Result<void> opened = watch.open(); !opened) {
        write_diagnostic(kWindowFocusDiagnostic +
                         std::string("cannot watch the applications folders (") +
                         opened.error().text +
                         "); programs installed or removed from now on are recognised only "
                         "after a restart\n");
        return;
    }
    watch.watch_all();
    for (;;) {
        if (!watch.wait_for_change()) {
            write_diagnostic(kWindowFocusDiagnostic +
                             std::string("lost the watch on the applications folders; programs "
                                         "installed or removed from now on are recognised only "
                                         "after a restart\n"));
            return;
        }
        // Folders made by the change are watched before they are read, so nothing written
        // into them afterwards goes unseen.
        watch.watch_all();
        resolver->replace(
            std::make_shared<const DesktopDatabase>(load_desktop_database(watch.folders())));
    }
}

}  // namespace

std::shared_ptr<DesktopAppResolver> start_desktop_app_resolver() {
    std::vector<std::string> folders = application_folders_from_environment();
    auto resolver = std::make_shared<DesktopAppResolver>(
        std::make_shared<const DesktopDatabase>(load_desktop_database(folders)),
        session_bus_name_owners());
    spawn_detached("window.focus desktop database",
                   [resolver, folders = std::move(folders)]() mutable {
                       reload_forever(std::move(resolver), std::move(folders));
                   });
    return resolver;
}

}  // namespace strimlet
