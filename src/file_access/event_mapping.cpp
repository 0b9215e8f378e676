#include "file_access/event_mapping.hpp"

namespace strimlet {

std::optional<FileAccessEventType> map_event_type(const WatchEvent& event) {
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
