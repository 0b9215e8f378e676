#include "file_access/repository.hpp"

#include <sys/stat.h>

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

// The event path made absolute and free of links; for a file already removed, its canonical
// parent joined with its name, so a deleted file still resolves inside its working tree.
std::string resolved_path_of(const std::string& event_path) {
    if (auto real = canonicalize(event_path)) return *real;
    const auto parent = parent_directory(event_path);
    const auto name = final_name(event_path);
    if (parent && name) {
        if (auto real_parent = canonicalize(*parent)) {
            if (real_parent->empty() || real_parent->back() != '/') *real_parent += '/';
            return *real_parent + std::string(*name);
        }
    }
    return event_path;
}

// Where Git is asked first: the file's directory, or the path itself when it names neither a
// file nor something with an extension (a removed file whose name has no dot may have been a
// directory, and Git answers for it or fails into its parent).
std::optional<std::string> first_query_dir(const std::string& resolved) {
    const auto name = final_name(resolved);
    if (is_regular_file(resolved) || (name && has_extension(*name)))
        return parent_directory(resolved);
    return resolved;
}

GitResolution outside_any_tree(const std::string& resolved,
                               const std::optional<std::string>& home) {
    return GitResolution{strip_home_prefix(resolved, home), "", false};
}

std::string without_leading_slashes(std::string text) {
    const std::size_t first = text.find_first_not_of('/');
    text.erase(0, first == std::string::npos ? text.size() : first);
    return text;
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

GitRootAnswer run_git_root_query(const std::string& query_dir) {
    auto run =
        run_child_capture({"git", "-C", query_dir, "rev-parse", "--show-toplevel"}, kGitDeadline);
    if (!run) return GitRootAnswer{GitRootAnswer::Kind::cannot_start, ""};
    switch (run->end) {
        case ChildRun::End::timed_out:
            return GitRootAnswer{GitRootAnswer::Kind::timed_out, ""};
        case ChildRun::End::signalled:
            return GitRootAnswer{GitRootAnswer::Kind::no_answer, ""};
        case ChildRun::End::exited:
            break;
    }
    if (run->exit_status != 0) return GitRootAnswer{GitRootAnswer::Kind::no_answer, ""};
    const std::string text = repair_utf8(run->output);
    return GitRootAnswer{GitRootAnswer::Kind::root, std::string(trim_unicode_whitespace(text))};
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
