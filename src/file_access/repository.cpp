#include "file_access/repository.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/child_process.hpp"
#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "file_access/paths.hpp"

namespace strimlet {
namespace {

// Absolute, symbolic links resolved, "." and ".." removed; none when the path does not exist.
std::optional<std::string> canonicalize(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace {

// The canonical parent joined with the final name as it stands; none without either.
std::optional<std::string> under_canonical_parent(const std::string& path) {
    const auto parent = parent_directory(path);
    const auto name = final_name(path);
    if (!parent || !name) return std::nullopt;
    auto real_parent = canonicalize(*parent);
    if (!real_parent) return std::nullopt;
    if (real_parent->empty() || real_parent->back() != '/') *real_parent += '/';
    return *real_parent + std::string(*name);
}

}  // namespace

std::string resolved_path_of(const std::string& event_path) {
    // The name itself is never followed: were it a link (made or swapped in after its change
    // was seen), following it would report wherever it leads, inside another working tree or
    // outside every watched folder.
    if (auto resolved = under_canonical_parent(event_path)) return *resolved;
    if (!final_name(event_path)) return canonicalize(event_path).value_or(event_path);
    return event_path;
}

std::string canonical_path_of(const std::string& path) {
    if (auto real = canonicalize(path)) return *real;
    return under_canonical_parent(path).value_or(path);
}

std::optional<std::string> first_query_dir(const std::string& resolved) {
    const auto name = final_name(resolved);
    if (is_regular_file(resolved) || (name && has_extension(*name)))
        return parent_directory(resolved);
    return resolved;
}

namespace {

std::string without_leading_slashes(std::string text) {
    const std::size_t first = text.find_first_not_of('/');
    text.erase(0, first == std::string::npos ? text.size() : first);
    return text;
}

GitResolution outside_any_tree(const std::string& resolved,
                               const std::optional<std::string>& home) {
    return GitResolution{strip_home_prefix(resolved, home), "", false};
}

GitResolution inside_tree(const std::string& resolved, const std::string& root_text,
                          const std::optional<std::string>& home) {
    const std::string canonical_root = canonicalize(root_text).value_or(root_text);
    GitResolution r;
    r.repository_id = repository_id(canonical_root);
    r.in_project = true;
    // When Git named a root that is not a prefix of the file's path (a mount or link Git saw
    // differently), the home-relative text. Either way never an absolute path inside a
    // project, not even when a broken Git prints an empty root, which every path begins with.
    const auto rest = components_after(resolved, root_text);
    r.reported_path = without_leading_slashes(rest ? report_components(*rest)
                                                   : strip_home_prefix(resolved, home));
    return r;
}

}  // namespace

const std::vector<std::string_view>& git_location_variables() {
    // What `git rev-parse --local-env-vars` lists: set in the host's environment, any of them
    // would point every folder at one repository, or at none.
    static const std::vector<std::string_view> names{
        "GIT_ALTERNATE_OBJECT_DIRECTORIES",
        "GIT_CONFIG",
        "GIT_CONFIG_PARAMETERS",
        "GIT_CONFIG_COUNT",
        "GIT_OBJECT_DIRECTORY",
        "GIT_DIR",
        "GIT_WORK_TREE",
        "GIT_IMPLICIT_WORK_TREE",
        "GIT_GRAFT_FILE",
        "GIT_INDEX_FILE",
        "GIT_NO_REPLACE_OBJECTS",
        "GIT_REPLACE_REF_BASE",
        "GIT_PREFIX",
        "GIT_INTERNAL_SUPER_PREFIX",
        "GIT_SHALLOW_FILE",
        "GIT_COMMON_DIR",
    };
    return names;
}

std::string_view without_final_line_feed(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

GitRootAnswer::Kind git_start_failure_kind(int errnum) {
    switch (errnum) {
        case ENOENT:   // no "git" on the PATH
        case EACCES:   // one that may not be run
        case ENOEXEC:  // one that is not a program
            return GitRootAnswer::Kind::cannot_start;
        default:
            return GitRootAnswer::Kind::not_started;
    }
}

GitRootAnswer run_git_root_query(const std::string& query_dir) {
    int start_error = 0;
    auto run = run_child_capture({"git", "-C", query_dir, "rev-parse", "--show-toplevel"},
                                 kGitDeadline, git_location_variables(), &start_error);
    if (!run) {
        const GitRootAnswer::Kind kind = git_start_failure_kind(start_error);
        return GitRootAnswer{kind, kind == GitRootAnswer::Kind::not_started
                                       ? repair_utf8(run.error().text)
                                       : std::string()};
    }
    switch (run->end) {
        case ChildRun::End::timed_out:
            return GitRootAnswer{GitRootAnswer::Kind::timed_out, ""};
        case ChildRun::End::signalled:
            return GitRootAnswer{GitRootAnswer::Kind::no_answer, ""};
        case ChildRun::End::exited:
            break;
    }
    if (run->exit_status != 0) return GitRootAnswer{GitRootAnswer::Kind::no_answer, ""};
    // Git ends the root with one line feed; blanks before it belong to the folder's name.
    return GitRootAnswer{GitRootAnswer::Kind::root,
                         repair_utf8(without_final_line_feed(run->output))};
}

std::optional<std::string> home_from_environment() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return std::nullopt;
    return std::string(home);
}

std::string repository_id(std::string_view canonical_root) {
    return hex_lower(sha256(repair_utf8(canonical_root))).substr(0, 16);
}

std::string strip_home_prefix(std::string_view path, const std::optional<std::string>& home) {
    if (home) {
        if (auto rest = components_after(path, *home)) return report_components(*rest);
    }
    return report_text(path);
}

std::string strip_home_prefix(std::string_view path) {
    return strip_home_prefix(path, home_from_environment());
}

GitResolution resolution_from(const std::string& resolved,
                              const std::optional<std::string>& root_text,
                              const std::optional<std::string>& home) {
    return root_text ? inside_tree(resolved, *root_text, home) : outside_any_tree(resolved, home);
}

GitResolution resolve_repository(const std::string& event_path,
                                 const std::optional<std::string>& home,
                                 const GitRootQuery& query) {
    const std::string resolved = resolved_path_of(event_path);
    std::optional<std::string> dir = first_query_dir(resolved);
    while (dir) {
        const GitRootAnswer answer = query(*dir);
        switch (answer.kind) {
            case GitRootAnswer::Kind::root:
                return inside_tree(resolved, answer.root_text, home);
            // Without Git, or with one that hangs, asking further up would only cost more.
            case GitRootAnswer::Kind::cannot_start:
            case GitRootAnswer::Kind::timed_out:
            case GitRootAnswer::Kind::not_started:
                return outside_any_tree(resolved, home);
            case GitRootAnswer::Kind::no_answer:
                dir = parent_directory(*dir);
                break;
        }
    }
    return outside_any_tree(resolved, home);
}

GitResolution resolve_repository(const std::string& event_path) {
    return resolve_repository(event_path, home_from_environment(), run_git_root_query);
}

}  // namespace strimlet
