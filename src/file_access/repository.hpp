// Repository resolution: for one reported file, whether it lies in a Git working tree, which
// repository that is (a short hash of the tree's root, never the root itself) and the path text
// a line shows (relative to the tree's root, else to the home directory). Git is asked as a
// child process, walking up the parents while it cannot answer for a directory. Every failure
// ends in the answer for a file in no working tree; nothing here writes a message.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strimlet {

struct GitResolution {
    std::string reported_path;  // UTF-8 text for the line's `path`
    std::string repository_id;  // 16 lowercase hex digits; "" outside any working tree
    bool in_project = false;    // true exactly when a working tree root was found

    friend bool operator==(const GitResolution&, const GitResolution&) = default;
};

// What one Git root query told us about a directory.
struct GitRootAnswer {
    enum class Kind {
        root,          // Git named the working tree root: `root_text`
        no_answer,     // Git ended with a failure status or by a signal: ask the parent
        cannot_start,  // no Git to ask: none on the PATH, or none that can be run
        timed_out,     // Git did not end within its deadline; it was killed and reaped
        // Git could not be started for a passing reason (no descriptor, no process, no memory
        // left for the moment): worth asking again soon, never worth remembering.
        not_started,
    };
    Kind kind = Kind::no_answer;
    // root: the root, repaired to UTF-8, without the line feed that ends Git's answer;
    // not_started: why Git could not be started, for the one message that says so.
    std::string root_text;
};

// How a failure to start Git counts: a Git that is not there (or cannot be run) stays so for
// the run; anything else (EMFILE, ENFILE, EAGAIN, ENOMEM...) passes.
GitRootAnswer::Kind git_start_failure_kind(int errnum);

// Asks about one directory; may block for as long as the query allows.
using GitRootQuery = std::function<GitRootAnswer(const std::string& query_dir)>;

// A Git that hangs (a stalled network or FUSE mount under the directory) would otherwise hold
// the watcher thread, and every file event behind it, for the rest of the run.
inline constexpr std::chrono::milliseconds kGitDeadline{10'000};

// Runs "git -C <dir> rev-parse --show-toplevel" under kGitDeadline, without the variables that
// name a repository for Git (git_location_variables). Any thread; blocks for the run.
GitRootAnswer run_git_root_query(const std::string& query_dir);

// The variables `git rev-parse --local-env-vars` lists, which Git reads as the repository's
// location instead of looking at the folder.
const std::vector<std::string_view>& git_location_variables();

// Git's answer without its final line feed; any other white space is part of the path.
std::string_view without_final_line_feed(std::string_view text);

// HOME when it is set and valid UTF-8.
std::optional<std::string> home_from_environment();

// The first 16 lowercase hex digits of SHA-256 of the root path as UTF-8 text.
std::string repository_id(std::string_view canonical_root);

// `path` relative to `home` when it lies below it, else the whole path; as reported text.
std::string strip_home_prefix(std::string_view path, const std::optional<std::string>& home);
// The same with HOME read from the environment.
std::string strip_home_prefix(std::string_view path);

// Where an event's file is: its folder made absolute and free of links, joined with the file's
// own name as it stands (never followed, so a link is never reported as its target); the same
// for a file already removed, so it still resolves inside its working tree; the path unchanged
// when its folder is gone too.
std::string resolved_path_of(const std::string& event_path);

// A folder made absolute and free of links, the last component too; one already gone is its
// canonical parent joined with its name, else the path unchanged. The form folders are known by.
std::string canonical_path_of(const std::string& path);

// Where Git is asked first: the file's directory, or the path itself when it names neither a
// file nor something with an extension (a removed file whose name has no dot may have been a
// directory, and Git answers for it or fails into its parent). None when there is no parent.
std::optional<std::string> first_query_dir(const std::string& resolved);

// The answer for a resolved path, inside the working tree whose root Git printed as
// `root_text`, or in none.
GitResolution resolution_from(const std::string& resolved,
                              const std::optional<std::string>& root_text,
                              const std::optional<std::string>& home);

// Resolves one event path (absolute, not a directory, with a final name). Any thread; blocks
// for every Git run it makes. Never fails.
GitResolution resolve_repository(const std::string& event_path,
                                 const std::optional<std::string>& home, const GitRootQuery& query);
// The same with HOME from the environment and the real Git.
GitResolution resolve_repository(const std::string& event_path);

}  // namespace strimlet
