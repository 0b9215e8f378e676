#include "file_access/event_mapping.hpp"

namespace strimlet {

std::optional<FileAccessEventType> map_event_type(const WatchEvent& event) {
    // A folder's or a link's own change is no change to a file. Decided from what the watcher
    // knew of the entry, not from a look at the path: by the time the event is read, a name
    // that moved or went away is no longer there to be looked at, and a link would be looked
    // at through its target, which may lie anywhere.
    if (event.item == ItemKind::folder || event.item == ItemKind::other) return std::nullopt;
    switch (event.kind) {
        case WatchKind::create:
            if (event.item == ItemKind::file) return FileAccessEventType::open;
            return std::nullopt;
        case WatchKind::remove:
            if (event.item == ItemKind::file) return FileAccessEventType::delete_;
            return std::nullopt;
        case WatchKind::modify:
            switch (event.modify) {
                case ModifyKind::data_change:
                case ModifyKind::metadata_change:
                case ModifyKind::other:
                    return FileAccessEventType::modify;
                case ModifyKind::name_change:
                    return FileAccessEventType::rename;
                case ModifyKind::unspecified:
                    return std::nullopt;
            }
            return std::nullopt;
        case WatchKind::unspecified:
        case WatchKind::access:
        case WatchKind::other:
            return std::nullopt;
    }
    return std::nullopt;
}

const std::string* choose_event_path(const WatchEvent& event) {
    if (event.paths.empty()) return nullptr;
    const bool both_names = event.kind == WatchKind::modify &&
                            event.modify == ModifyKind::name_change &&
                            event.rename == RenameMode::both && event.paths.size() >= 2;
    return both_names ? &event.paths[1] : &event.paths[0];
}

}  // namespace strimlet
