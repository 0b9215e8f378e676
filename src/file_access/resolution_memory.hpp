// What the file access thread remembers between lines: each path's answer (which working tree
// holds it and the path text a line shows) and the Git answers behind them. An answer depends
// only on the folder Git is asked about, so Git runs once per folder, and not at all where no
// `.git` entry lies in the folder or above it (Git would fail at every step of its walk). When
// a `.git` entry appears, goes or moves, the answers at and below its folder are dropped and
// the next change there is resolved afresh, so answers follow the working tree. Folders are
// interned; a path is kept as its folder's number and its name, stored once. What is kept is
// bounded: a name that went away is forgotten once its line is out, so is a folder that went
// away with nothing left in it, and past `kPathBound` paths the one used longest ago goes (it is
// looked at again on its next change). Names made and removed at once (lock files, swap files,
// downloads) would otherwise pile up for the whole run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "file_access/repository.hpp"

namespace strimlet {

// The files the observer writes itself: its standard output and error when they are files,
// found by device and inode at start, and its data directory. A line about them would be a
// change to them, reported again without end.
struct ObserverFiles {
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };
    std::vector<Identity> files;
    std::vector<std::string> folders;  // absolute; everything at or below them is the observer's

    // Standard output and error (when they are files) and `data_dir`, looked at now.
    static ObserverFiles of_this_process(const std::optional<std::string>& data_dir);
};

class ResolutionMemory {
  public:
    // About 150 bytes each with its index and name: a few MiB at most, and far more paths than
    // a person changes between two changes of one file.
    static constexpr std::size_t kPathBound = 16384;

    explicit ResolutionMemory(std::optional<std::string> home, ObserverFiles own = {},
                              std::size_t path_bound = kPathBound);

    // What is known for a path. Git is never run here: a path whose answer needs a folder
    // Git has not been asked about yet waits for that folder (`pending`), and the caller asks
    // Git about it (question_for) and hands the answer back (store_answer).
    struct Lookup {
        enum class Status { answered, own, pending };
        Status status = Status::answered;
        std::uint32_t path = 0;    // the path's number, valid for the memory's whole life
        std::uint32_t folder = 0;  // pending: the folder whose Git answer is missing
    };

    // The answer for a line about `event_path` (absolute, not a directory, with a final name):
    // answered (then answer() holds it), one of the observer's own files, or pending.
    Lookup resolve(std::string_view event_path);
    // The same for a path already numbered by resolve, as its event named it, for a change that
    // waited. A number stays valid while a change of its path waits (its lookup was pending and
    // no later resolve_path answered it); otherwise only until the next resolve.
    Lookup resolve_path(std::uint32_t path);
    // The answer of the last lookup that was answered; valid until the next lookup.
    const GitResolution& answer() const { return *answer_; }
    // The final name of a numbered path.
    std::string_view name_of_path(std::uint32_t path) const { return entries_[path].name; }
    // A numbered path as its event named it (its folder normalized).
    std::string path_text(std::uint32_t path) const;

    // `path` (as an event named it) went away: forgotten, unless a change of it still waits.
    void forget(std::string_view path);

    // The question to ask Git for a pending folder, marked as asked; none when it is being
    // asked already or is answered.
    struct Question {
        std::uint32_t folder = 0;
        std::uint32_t stamp = 0;
        std::string query_dir;
    };
    std::optional<Question> question_for(std::uint32_t folder);
    // Git's answer for a folder as it was when `stamp` was its stamp. Kept only when the folder's
    // answers were not dropped since (a `.git` entry changed while Git ran): false when stale.
    // An answer that Git could not be started (not_started) serves the changes that waited for
    // it and is forgotten at the next resolve.
    bool store_answer(std::uint32_t folder, std::uint32_t stamp, GitRootAnswer answer);

    // A `.git` entry appeared, went or moved at `path` (named as the event named it): the
    // answers that depend on it are dropped.
    void git_entry_changed(std::string_view path);

    // A folder at `path` went or moved away: whatever was known at and below it is dropped, so
    // a folder made there later is looked at afresh.
    void folder_changed(std::string_view path);

    // The folder whose `.git` entry an event about `path` changes: the path's own folder when
    // it is named `.git`, the one holding the `.git` folder when it is `HEAD`, `objects`,
    // `refs` or `commondir` directly inside one (Git starts or stops taking a folder for a
    // repository as those come and go, as `git init` writes them).
    static std::optional<std::string> git_folder_of(std::string_view path);

    // The folder holding the outermost `.git` component of `folder`; none when it has none.
    static std::optional<std::string> folder_holding_git_folder(std::string_view folder);

    // Paths and folders kept now.
    std::size_t paths() const { return path_ids_.size(); }
    std::size_t folders() const { return folder_ids_.size(); }

  private:
    static constexpr std::uint32_t kNone = 0xffffffff;
    enum class GitEntry : std::uint8_t { unknown, absent, present };

    struct Folder {
        std::string path;  // normalized; empty while the slot is free
        std::uint32_t parent = kNone;
        std::uint32_t paths = 0;  // path entries naming it as their folder or resolved folder
        std::uint32_t stamp = 0;  // moves on whenever answers at or below here are dropped
        std::vector<std::uint32_t> children;
        GitEntry git_entry = GitEntry::unknown;
        // Git's answer with this folder as the query folder.
        bool asked = false;
        bool asking = false;  // a question for the current stamp is out
        GitRootAnswer::Kind kind = GitRootAnswer::Kind::no_answer;
        std::string root_text;
        // The answer for the files directly in this folder (their resolved folder).
        bool answered = false;
        bool in_project = false;
        std::string prefix;  // the reported text of the folder; a file's name follows it
        std::string repository_id;
    };

    struct PathEntry {
        std::string name;
        std::uint32_t folder = kNone;    // as the event named it; kNone while the slot is free
        std::uint32_t resolved = kNone;  // the folder of the path made canonical
        std::uint32_t stamp = 0;         // the resolved folder's stamp when this was computed
        std::uint32_t newer = kNone;     // the order of use, most recent first
        std::uint32_t older = kNone;
        std::uint8_t flags = 0;
    };
    static constexpr std::uint8_t kOwn = 1;      // one of the observer's own files
    static constexpr std::uint8_t kWhole = 2;    // its answer is in whole_, not its folder's
    static constexpr std::uint8_t kWaiting = 4;  // a change of it waits for Git: kept

    struct PathKey {
        std::uint32_t folder;
        std::string_view name;  // the entry's own name
        friend bool operator==(const PathKey&, const PathKey&) = default;
    };
    struct PathKeyHash {
        std::size_t operator()(const PathKey& key) const;
    };

    // The root Git names for a query folder, none, or the folder Git must be asked about first.
    struct RootLookup {
        std::optional<std::string> root;
        std::uint32_t wait = kNone;
    };

    std::uint32_t intern(std::string_view folder);
    std::optional<std::uint32_t> find_folder(std::string_view folder) const;
    std::uint32_t find_or_add_path(std::uint32_t folder, std::string_view name);
    Lookup lookup_path(std::uint32_t index, bool waited);
    void make_room();
    void forget_entry(std::uint32_t index);
    void unlink_use(std::uint32_t index);
    void link_use(std::uint32_t index);
    void set_resolved(PathEntry& entry, std::uint32_t folder);
    void release_folder_ref(std::uint32_t folder);
    void forget_gone_folders(std::uint32_t top);
    std::uint32_t resolve_entry(std::uint32_t index);   // kNone, or the folder to wait for
    std::uint32_t answer_folder(std::uint32_t folder);  // the same
    RootLookup root_for(std::optional<std::string> query_dir);
    bool git_entry_at_or_above(std::uint32_t folder);
    bool is_own(const std::string& resolved) const;
    void drop_at_and_below(std::string_view path);
    void forget_passing_failures();

    std::optional<std::string> home_;
    ObserverFiles own_;

    std::size_t path_bound_;
    std::deque<Folder> folders_;  // a deque: the index below points into the folders' paths
    std::unordered_map<std::string_view, std::uint32_t> folder_ids_;
    std::vector<std::uint32_t> free_folders_;
    // A deque: the index below points into the entries' names, and a slot is never moved.
    std::deque<PathEntry> entries_;
    std::unordered_map<PathKey, std::uint32_t, PathKeyHash> path_ids_;
    std::vector<std::uint32_t> free_paths_;
    std::uint32_t newest_ = kNone;
    std::uint32_t oldest_ = kNone;
    std::unordered_map<std::uint32_t, GitResolution> whole_;
    std::vector<std::uint32_t> passing_;  // folders answered not_started
    GitResolution current_;
    const GitResolution* answer_ = &current_;
    std::string scratch_;
};

}  // namespace strimlet
