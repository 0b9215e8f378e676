/*
 * Checks, one table row per case, how raw watcher events become file-access event types and how
 * one FSEvents record (a path plus a flag word) becomes an ordered list of WatchEvents. It also
 * checks which path choose_event_path takes from an event. map_fsevents_record produces
 * WatchEvents, map_event_type then keeps or drops each one, and choose_event_path picks the path a
 * kept event is reported under. Each row runs as its own parameterised gtest instance, named by
 * the CaseName generator.
 */
#include <gtest/gtest.h>

#include "case_names.hpp"
#include "file_access/event_mapping.hpp"
#include "file_access/fsevents_mapping.hpp"

namespace strimlet {
namespace {

// One row: the event and the type it must map to. An empty optional means the event must yield no
// file-access event at all.
struct MappingCase {
    WatchEvent event;
    std::optional<FileAccessEventType> type;
};

class EventMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(EventMapping, KeepsOnlyFileLevelChanges) {
    // Compares the optionals directly, so a row expecting nullopt fails if any type comes back,
    // and the reverse.
    EXPECT_EQ(map_event_type(GetParam().event), GetParam().type);
}

using T = FileAccessEventType;
// Every row uses this one path, so the rows differ only in kind, mode and item kind. The results
// therefore follow from those and not from the path text.
const std::string p = "/r/f.txt";

// Creations and removals count only for files, and an unspecified item kind is dropped.
// Modifications count for every modify kind except unspecified. Renames count in every mode unless
// the item is a folder or other. A modify on a folder or other is dropped. Access, other and
// unspecified watch kinds always give nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, EventMapping,
    ::testing::Values(
        MappingCase{WatchEvent::created(ItemKind::file, p), T::open},
        MappingCase{WatchEvent::created(ItemKind::folder, p), std::nullopt},
        MappingCase{WatchEvent::created(ItemKind::other, p), std::nullopt},
        MappingCase{WatchEvent::created(ItemKind::unspecified, p), std::nullopt},
        MappingCase{WatchEvent::removed(ItemKind::file, p), T::delete_},
        MappingCase{WatchEvent::removed(ItemKind::folder, p), std::nullopt},
        MappingCase{WatchEvent::removed(ItemKind::other, p), std::nullopt},
        MappingCase{WatchEvent::modified(ModifyKind::data_change, p), T::modify},
        MappingCase{WatchEvent::modified(ModifyKind::metadata_change, p), T::modify},
        MappingCase{WatchEvent::modified(ModifyKind::other, p), T::modify},
        MappingCase{WatchEvent::modified(ModifyKind::unspecified, p), std::nullopt},
        MappingCase{WatchEvent::renamed(RenameMode::from, {p}), T::rename},
        MappingCase{WatchEvent::renamed(RenameMode::to, {p}), T::rename},
        MappingCase{WatchEvent::renamed(RenameMode::both, {p, p}), T::rename},
        MappingCase{WatchEvent::renamed(RenameMode::unspecified, {p}), T::rename},
        MappingCase{WatchEvent::renamed(RenameMode::from, {p}, ItemKind::file), T::rename},
        // A folder moved, or a link renamed, touched or written: never a line,
        // whatever the path leads to or whether it is still there.
        MappingCase{WatchEvent::renamed(RenameMode::from, {p}, ItemKind::folder), std::nullopt},
        MappingCase{WatchEvent::renamed(RenameMode::to, {p}, ItemKind::other), std::nullopt},
        MappingCase{WatchEvent::modified(ModifyKind::metadata_change, p, ItemKind::other),
                    std::nullopt},
        MappingCase{WatchEvent::modified(ModifyKind::data_change, p, ItemKind::folder),
                    std::nullopt},
        MappingCase{WatchEvent::file_written(p), T::modify},
        MappingCase{WatchEvent::of_kind(WatchKind::access, p), std::nullopt},
        MappingCase{WatchEvent::of_kind(WatchKind::other, p), std::nullopt},
        MappingCase{WatchEvent::of_kind(WatchKind::unspecified, p), std::nullopt}),
    CaseName{});

// choose_event_path returns a pointer that is null when there is no path. A both-rename with two
// paths gives the second. With one path it gives that path. A from-rename gives the first path.
TEST(EventPath, IsTheNewNameWhenARenameCarriesBoth) {
    // Wraps the pointer in an optional copy so EXPECT_EQ can compare it with a literal and
    // EXPECT_FALSE can catch the null case.
    const auto chosen = [](const WatchEvent& event) -> std::optional<std::string> {
        const std::string* path = choose_event_path(event);
        return path != nullptr ? std::optional<std::string>(*path) : std::nullopt;
    };
    EXPECT_EQ(chosen(WatchEvent::renamed(RenameMode::both, {"/old", "/new"})), "/new");
    EXPECT_EQ(chosen(WatchEvent::renamed(RenameMode::both, {"/only"})), "/only");
    EXPECT_EQ(chosen(WatchEvent::renamed(RenameMode::from, {"/old", "/new"})), "/old");
    EXPECT_EQ(chosen(WatchEvent::modified(ModifyKind::data_change, "/f")), "/f");
    // A rename with an empty path list yields null rather than reading past the list, so callers
    // must test the pointer before use.
    EXPECT_FALSE(chosen(WatchEvent::renamed(RenameMode::to, {})));
}

// One FSEvents record: a label shown on failure, the flag bits, and the exact events expected. The
// vector compares order and count, so duplicates and sequence both matter.
struct RecordCase {
    const char* what;
    std::uint32_t flags;
    std::vector<WatchEvent> events;
};

class FseventsRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(FseventsRecord, GivesItsEventsInTableOrder) {
    // Every record is mapped for the same path p, so the expected events all carry p.
    EXPECT_EQ(map_fsevents_record(p, GetParam().flags), GetParam().events) << GetParam().what;
}

namespace f = fsevents_flag;

// Traced rows: history_done alone decides and gives an empty list. Created comes before modified
// whatever order the bits are written in. is_dir beats is_file. Symlink, hardlink and cloned give
// item kind other, and no type bit gives unspecified. Renames carry mode unspecified and the one
// path. Each of the four metadata flags gives its own metadata_change. In the all-rows case
// must_scan_sub_dirs, mount and unmount give the first three events, of_kind other, created other
// and removed other, without the file kind. A type bit with no change bit gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, FseventsRecord,
    ::testing::Values(
        RecordCase{"history done wins over everything",
                   f::history_done | f::item_created | f::item_is_file,
                   {}},
        RecordCase{"created file then written: open before modify",
                   f::item_modified | f::item_created | f::item_is_file,
                   {WatchEvent::created(ItemKind::file, p),
                    WatchEvent::modified(ModifyKind::data_change, p, ItemKind::file)}},
        RecordCase{"directory wins over file",
                   f::item_created | f::item_is_dir | f::item_is_file,
                   {WatchEvent::created(ItemKind::folder, p)}},
        RecordCase{"link",
                   f::item_removed | f::item_is_symlink,
                   {WatchEvent::removed(ItemKind::other, p)}},
        RecordCase{"hard link",
                   f::item_created | f::item_is_hardlink,
                   {WatchEvent::created(ItemKind::other, p)}},
        RecordCase{
            "clone", f::item_created | f::item_cloned, {WatchEvent::created(ItemKind::other, p)}},
        RecordCase{
            "no item type", f::item_created, {WatchEvent::created(ItemKind::unspecified, p)}},
        RecordCase{"rename",
                   f::item_renamed | f::item_is_file,
                   {WatchEvent::renamed(RenameMode::unspecified, {p}, ItemKind::file)}},
        RecordCase{"folder renamed: known as a folder under a name that is gone",
                   f::item_renamed | f::item_is_dir,
                   {WatchEvent::renamed(RenameMode::unspecified, {p}, ItemKind::folder)}},
        RecordCase{"link touched",
                   f::item_inode_meta_mod | f::item_is_symlink,
                   {WatchEvent::modified(ModifyKind::metadata_change, p, ItemKind::other)}},
        RecordCase{
            "every metadata flag is its own modify",
            f::item_xattr_mod | f::item_change_owner | f::item_finder_info_mod |
                f::item_inode_meta_mod,
            std::vector<WatchEvent>(4, WatchEvent::modified(ModifyKind::metadata_change, p))},
        RecordCase{
            "all rows in order",
            f::must_scan_sub_dirs | f::mount | f::unmount | f::item_created | f::item_removed |
                f::item_renamed | f::item_inode_meta_mod | f::item_modified | f::item_is_file,
            {WatchEvent::of_kind(WatchKind::other, p), WatchEvent::created(ItemKind::other, p),
             WatchEvent::removed(ItemKind::other, p), WatchEvent::created(ItemKind::file, p),
             WatchEvent::removed(ItemKind::file, p),
             WatchEvent::renamed(RenameMode::unspecified, {p}, ItemKind::file),
             WatchEvent::modified(ModifyKind::metadata_change, p, ItemKind::file),
             WatchEvent::modified(ModifyKind::data_change, p, ItemKind::file)}},
        RecordCase{"item type alone", f::item_is_file, {}}),
    CaseName{});

}  // namespace
}  // namespace strimlet
