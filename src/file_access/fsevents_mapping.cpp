#include "file_access/fsevents_mapping.hpp"

namespace strimlet {
namespace {

bool has(std::uint32_t flags, std::uint32_t flag) { return (flags & flag) != 0; }

// What kind of item a record is about. A directory wins over a file, and a file over the kinds
// the event loop never reports (links and clones).
ItemKind item_kind_of(std::uint32_t flags) {
    namespace f = fsevents_flag;
    if (has(flags, f::item_is_dir)) return ItemKind::folder;
    if (has(flags, f::item_is_file)) return ItemKind::file;
    if (has(flags, f::item_is_symlink) || has(flags, f::item_is_hardlink) ||
        has(flags, f::item_cloned)) {
        return ItemKind::other;
    }
    return ItemKind::unspecified;
}

}  // namespace

std::vector<WatchEvent> map_fsevents_record(const std::string& path, std::uint32_t flags) {
    namespace f = fsevents_flag;
    std::vector<WatchEvent> events;
    // The marker that replayed history is over carries no change at all.
    if (has(flags, f::history_done)) return events;
    if (has(flags, f::must_scan_sub_dirs))
        events.push_back(WatchEvent::of_kind(WatchKind::other, path));
    if (has(flags, f::mount)) events.push_back(WatchEvent::created(ItemKind::other, path));
    if (has(flags, f::unmount)) events.push_back(WatchEvent::removed(ItemKind::other, path));
    // The record says what its item is, under each name of a rename too: a folder moved or a
    // link touched is known as such without a look at a path that may be gone or lead elsewhere.
    const ItemKind item = item_kind_of(flags);
    if (has(flags, f::item_created)) events.push_back(WatchEvent::created(item, path));
    if (has(flags, f::item_removed)) events.push_back(WatchEvent::removed(item, path));
    if (has(flags, f::item_renamed))
        events.push_back(WatchEvent::renamed(RenameMode::unspecified, {path}, item));
    for (const std::uint32_t metadata : {f::item_inode_meta_mod, f::item_finder_info_mod,
                                         f::item_change_owner, f::item_xattr_mod}) {
        if (has(flags, metadata))
            events.push_back(WatchEvent::modified(ModifyKind::metadata_change, path, item));
    }
    if (has(flags, f::item_modified))
        events.push_back(WatchEvent::modified(ModifyKind::data_change, path, item));
    return events;
}

}  // namespace strimlet
