// What the file access thread remembers between lines: each path's answer (which working tree
// holds it and the path text a line shows) and the Git answers behind them. An answer depends
// only on the folder Git is asked about, so Git runs once per folder, and not at all where no
// `.git` entry lies in the folder or above it (Git would fail at every step of its walk). When
// a `.git` entry appears, goes or moves, the answers at and below its folder are dropped and
// the next change there is resolved afresh, so answers follow the working tree. Folders are
// interned; a path is kept as its folder's number and its name, stored once.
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
    explicit ResolutionMemory(std::optional<std::string> home, ObserverFiles own = {});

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
    // The same for a path already numbered by resolve, as its event named it.
    Lookup resolve_path(std::uint32_t path);
    // The answer of the last lookup that was answered; valid until the next lookup.
    const GitResolution& answer() const { return *answer_; }
    // The final name of a numbered path.
    std::string_view name_of_path(std::uint32_t path) const { return name_of(entries_[path]); }
    // A numbered path as its event named it (its folder normalized).
    std::string path_text(std::uint32_t path) const;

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

    std::size_t paths() const { return entries_.size(); }

  private:
    static constexpr std::uint32_t kNone = 0xffffffff;
    enum class GitEntry : std::uint8_t { unknown, absent, present };

    struct Folder {
        std::string path;  // normalized
        std::uint32_t parent = kNone;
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

    // 20 bytes a path, plus its name once in `name_chunks_`.
    struct PathEntry {
        std::uint32_t folder;  // as the event named it
        std::uint32_t name_at;
        std::uint16_t name_size;
        std::uint8_t flags;
        std::uint32_t resolved;  // the folder of the path made canonical
        std::uint32_t stamp;     // the resolved folder's stamp when this was computed
    };
    static constexpr std::uint8_t kOwn = 1;    // one of the observer's own files
    static constexpr std::uint8_t kWhole = 2;  // its answer is in whole_, not its folder's

    // The root Git names for a query folder, none, or the folder Git must be asked about first.
    struct RootLookup {
        std::optional<std::string> root;
        std::uint32_t wait = kNone;
    };

    std::uint32_t intern(std::string_view folder);
    std::optional<std::uint32_t> find_folder(std::string_view folder) const;
    std::uint32_t find_or_add_path(std::uint32_t folder, std::string_view name);
    std::uint32_t resolve_entry(std::uint32_t index);  // kNone, or the folder to wait for
    std::uint32_t answer_folder(std::uint32_t folder);  // the same
    RootLookup root_for(std::optional<std::string> query_dir);
    bool git_entry_at_or_above(std::uint32_t folder);
    bool is_own(const std::string& resolved) const;
    void drop_at_and_below(std::string_view path);
    std::string_view name_of(const PathEntry& entry) const;
    std::uint32_t store_name(std::string_view name);

    std::optional<std::string> home_;
    ObserverFiles own_;

    std::deque<Folder> folders_;  // a deque: the index below points into the folders' paths
    std::unordered_map<std::string_view, std::uint32_t> folder_ids_;
    // In blocks, so growing never holds an old and a new copy of everything at once.
    std::deque<PathEntry> entries_;
    static constexpr std::size_t kNameChunk = 64 * 1024;  // a name is at most 255 bytes
    std::vector<std::unique_ptr<char[]>> name_chunks_;
    std::size_t chunk_used_ = kNameChunk;
    std::vector<std::uint32_t> slots_;  // open addressing: entry index + 1, 0 when free
    std::unordered_map<std::uint32_t, GitResolution> whole_;
    GitResolution current_;
    const GitResolution* answer_ = &current_;
    std::string scratch_;
};

}  // namespace strimlet
