// From one FSEvents record (a path and its item flags) to the watcher events the file access
// thread reads. FSEvents folds several changes of one item into one record, so a record can
// give several events; they follow a fixed order so a created-then-written file reads "open"
// before "modify". Platform-free so it is tested everywhere; the Apple watcher calls it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_access/file_watcher.hpp"

namespace strimlet {

// The record flags of FSEventStreamEventFlags that the mapping reads, by their fixed values.
namespace fsevents_flag {
inline constexpr std::uint32_t must_scan_sub_dirs = 0x1;
inline constexpr std::uint32_t history_done = 0x10;
inline constexpr std::uint32_t mount = 0x40;
inline constexpr std::uint32_t unmount = 0x80;
inline constexpr std::uint32_t item_created = 0x100;
inline constexpr std::uint32_t item_removed = 0x200;
inline constexpr std::uint32_t item_inode_meta_mod = 0x400;
inline constexpr std::uint32_t item_renamed = 0x800;
inline constexpr std::uint32_t item_modified = 0x1000;
inline constexpr std::uint32_t item_finder_info_mod = 0x2000;
inline constexpr std::uint32_t item_change_owner = 0x4000;
inline constexpr std::uint32_t item_xattr_mod = 0x8000;
inline constexpr std::uint32_t item_is_file = 0x10000;
inline constexpr std::uint32_t item_is_dir = 0x20000;
inline constexpr std::uint32_t item_is_symlink = 0x40000;
inline constexpr std::uint32_t item_is_hardlink = 0x100000;
inline constexpr std::uint32_t item_cloned = 0x400000;
}  // namespace fsevents_flag

// The events of one record, in table order, each carrying the record's path.
std::vector<WatchEvent> map_fsevents_record(const std::string& path, std::uint32_t flags);

}  // namespace strimlet
