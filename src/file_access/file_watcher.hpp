// The file watcher seen from the core: it watches directory trees and hands each change, or
// each error it meets, to a delivery callback that runs on the watcher's own thread. Linux
// watches with inotify and Apple with one FSEvents stream; tests use a scripted fake. The
// event model is the one FSEvents records map to, so both platforms feed one event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace strimlet {

enum class WatchKind { unspecified, access, create, modify, remove, other };
// What the entry of an event is: a regular file, a folder, or other (a symbolic link or another
// special file). Create and remove always say; a name change or a modify says when the watcher
// knows, and is unspecified otherwise.
enum class ItemKind { unspecified, file, folder, other };
// Sub-kind of modify.
enum class ModifyKind { unspecified, data_change, metadata_change, name_change, other };
// Which name a name change carries: the new one, the old one, or both (old first).
enum class RenameMode { unspecified, to, from, both, other };

struct WatchEvent {
    WatchKind kind = WatchKind::unspecified;
    ItemKind item = ItemKind::unspecified;
    ModifyKind modify = ModifyKind::unspecified;  // modify only
    RenameMode rename = RenameMode::unspecified;  // modify, name change only
    // The platform saw the change land in a non-directory as it happened (only files take
    // writes), so whether the path is a directory is already known and costs no second look.
    bool seen_not_directory = false;
    std::vector<std::string> paths;  // bytes as the system gave them

    static WatchEvent created(ItemKind item, std::string path) {
        return WatchEvent{.kind = WatchKind::create, .item = item, .paths = {std::move(path)}};
    }
    static WatchEvent removed(ItemKind item, std::string path) {
        return WatchEvent{.kind = WatchKind::remove, .item = item, .paths = {std::move(path)}};
    }
    static WatchEvent modified(ModifyKind what, std::string path,
                               ItemKind item = ItemKind::unspecified) {
        return WatchEvent{
            .kind = WatchKind::modify, .item = item, .modify = what, .paths = {std::move(path)}};
    }
    static WatchEvent file_written(std::string path) {
        return WatchEvent{.kind = WatchKind::modify,
                          .item = ItemKind::file,
                          .modify = ModifyKind::data_change,
                          .seen_not_directory = true,
                          .paths = {std::move(path)}};
    }
    static WatchEvent renamed(RenameMode mode, std::vector<std::string> paths,
                              ItemKind item = ItemKind::unspecified) {
        return WatchEvent{.kind = WatchKind::modify,
                          .item = item,
                          .modify = ModifyKind::name_change,
                          .rename = mode,
                          .paths = std::move(paths)};
    }
    static WatchEvent of_kind(WatchKind kind, std::string path) {
        return WatchEvent{.kind = kind, .paths = {std::move(path)}};
    }

    friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

struct WatchError {
    std::string text;  // what failed and what the user can do; may hold raw path bytes
    friend bool operator==(const WatchError&, const WatchError&) = default;
};

using WatchResult = std::variant<WatchEvent, WatchError>;

class FileWatcher {
  public:
    // Called on the watcher's own thread, one result at a time; must not block for long.
    using Delivery = std::function<void(WatchResult)>;

    // Discarding stops every watch. File access watcher thread; blocks until the watcher's own
    // thread has ended, after which the delivery callback is never called again.
    virtual ~FileWatcher() = default;

    // Watches `root` and every directory below it, for as long as the watcher lives. File
    // access watcher thread; blocks while the tree is walked. Fails when the root itself cannot
    // be watched; a directory below it that cannot be is reported through delivery instead.
    virtual Result<void> add_recursive(const std::string& root) = 0;
};

}  // namespace strimlet
