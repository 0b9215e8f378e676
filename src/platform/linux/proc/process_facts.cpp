/*
 * Reads facts about a process out of /proc: its executable's file name from the /proc/PID/exe
 * link, a sandbox application id, and whether it runs as our effective user. The parsers take file
 * text and return an optional result. The readers build /proc/PID paths, feed file contents to
 * those parsers and keep no state. Each file read is capped at kMaxProcFile, and a failed read
 * counts as absent.
 */
#include "platform/linux/proc/process_facts.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/safe_file_read.hpp"
#include "common/utf8.hpp"

namespace strimlet {
namespace {

// Removed before the last slash is found, so "/usr/bin/app (deleted)" yields "app".
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr const char* kUnknownProcess = "unknown";
// Both files are a few hundred bytes; anything beyond this is not what we are looking for.
constexpr std::size_t kMaxProcFile = 64 * 1024;

// Also drops a trailing carriage return, so files with CRLF line endings still compare equal to
// "[Application]" or "name".
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Calls `on_line` for each line until it returns true.
template <typename OnLine>
void for_each_line(std::string_view text, OnLine on_line) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (on_line(line)) return;
        // The last line may lack a newline; it is still passed to on_line before the loop stops.
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// The files live in another process's view of the file system, which it controls: a FIFO
// planted there must not stop the poll loop.
std::optional<std::string> read_small_file(const std::string& path) {
    SafeFileRead read = safe_read_file(path, kMaxProcFile);
    if (!read.ok()) return std::nullopt;
    return std::move(read.bytes);
}

std::string proc_path(std::int32_t pid, const char* rest) {
    return "/proc/" + std::to_string(pid) + rest;
}

}  // namespace

// Example: "/opt/x/bin/app (deleted)" gives "app", while "/" leaves nothing after the slash and
// gives "unknown".
std::string executable_file_name(std::string_view link_target) {
    if (link_target.ends_with(kDeletedSuffix)) link_target.remove_suffix(kDeletedSuffix.size());
    const std::size_t slash = link_target.rfind('/');
    if (slash != std::string_view::npos) link_target.remove_prefix(slash + 1);
    if (link_target.empty()) return kUnknownProcess;
    return repair_utf8(link_target);
}

std::optional<std::string> flatpak_app_id(std::string_view flatpak_info) {
    bool in_application = false;
    std::optional<std::string> id;
    for_each_line(flatpak_info, [&](std::string_view line) {
        line = trim_blanks(line);
        // Each group header switches scanning on or off, so only keys between "[Application]" and
        // the next header are looked at.
        if (line.starts_with('[')) {
            in_application = line == "[Application]";
            return false;
        }
        if (!in_application) return false;
        const std::size_t eq = line.find('=');
        // The key is trimmed too, so "name = org.x.App" matches.
        if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != "name") return false;
        const std::string_view value = trim_blanks(line.substr(eq + 1));
        if (!value.empty()) id = repair_utf8(value);
        // Stops at the first name key even when its value is empty, leaving the id absent.
        return true;
    });
    return id;
}

std::optional<std::string> snap_name_from_cgroup(std::string_view cgroup) {
    std::optional<std::string> name;
    for_each_line(cgroup, [&](std::string_view line) {
        // "hierarchy:controllers:path"; the path is everything after the second colon.
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) return false;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) return false;
        // Only the first two colons split the line, so colons later in the path stay part of it.
        std::string_view path = line.substr(second + 1);
        while (!path.empty()) {
            const std::size_t slash = path.find('/');
            const std::string_view component = path.substr(0, slash);
            if (component.starts_with("snap.")) {
                const std::string_view rest = component.substr(5);
                const std::size_t dot = rest.find('.');
                // Example: the component "snap.firefox.firefox-1234.scope" leaves rest
                // "firefox.firefox-1234.scope" with dot 7, giving "firefox". A component like
                // "snap..x" is skipped because dot is 0.
                if (dot != std::string_view::npos && dot > 0) {
                    name = repair_utf8(rest.substr(0, dot));
                    return true;
                }
            }
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
        return false;
    });
    return name;
}

bool is_own_process(std::int32_t pid) {
    struct stat st {};
    // /proc/PID belongs to the process's effective user.
    return ::stat(proc_path(pid, "").c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

std::string process_name_of(std::int32_t pid) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(proc_path(pid, "/exe").c_str(), target, sizeof target);
    if (n <= 0) return kUnknownProcess;
    // readlink writes no terminating NUL, so the returned length n bounds the view.
    return executable_file_name(std::string_view(target, static_cast<std::size_t>(n)));
}

std::optional<std::string> sandbox_app_id_of(std::int32_t pid) {
    // The file sits at the root of the sandbox's own file system view.
    if (auto info = read_small_file(proc_path(pid, "/root/.flatpak-info"))) {
        // A .flatpak-info without a usable name falls through to the cgroup check.
        if (auto id = flatpak_app_id(*info)) return id;
    }
    if (auto cgroup = read_small_file(proc_path(pid, "/cgroup"))) {
        // Once the cgroup file reads, its snap result is final, even if absent.
        return snap_name_from_cgroup(*cgroup);
    }
    return std::nullopt;
}

}  // namespace strimlet
