/*
 * Explains why KWin refused its window list and says what to do about it. gather_kwin_entry_facts
 * finds this program's path through /proc/self/exe and takes the folder two levels above it, plus
 * "/share", as the data folder. It then checks whether the entry is a regular file there and
 * whether that folder's applications subfolder is one the environment names. kwin_window_list_hint
 * turns those facts into the script-route notice plus one of three advice sentences. Each fact is
 * looked up only when the one before it holds.
 */
#include "platform/linux/kde/kwin_entry_hint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/linux/desktop/desktop_database.hpp"

namespace strimlet {
namespace {

constexpr const char* kScriptRoute =
    "[strimlet] window.focus: KWin does not list its windows to this program, so a KWin script "
    "reports the active window instead. ";

// Trailing slashes are dropped first, so "/usr/bin/" gives "/usr", "/bin" gives "/", and a name
// with no slash gives an empty string.
std::string parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

std::string entry_path(const std::string& data_folder) {
    return data_folder + "/applications/" + std::string(kKwinEntryName);
}

// Paths compared as the file system resolves them: a folder named through a symbolic link in
// XDG_DATA_DIRS is still the folder the entry lies in.
std::optional<std::string> canonical(const std::string& path) {
    // realpath fails for a folder that does not exist, so such a folder never matches.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    return std::string(resolved);
}

std::optional<std::string> own_executable() {
    char target[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(n));
}

bool folder_searched(const std::string& applications) {
    const std::optional<std::string> wanted = canonical(applications);
    if (!wanted) return false;
    for (const std::string& folder : application_folders_from_environment()) {
        // A folder that fails to resolve compares as nullopt, which never equals the resolved
        // wanted path.
        if (canonical(folder) == wanted) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> install_data_folder(std::string_view executable) {
    // Only absolute paths qualify. "/opt/s/bin/strimlet" gives "/opt/s/share", "/bin/strimlet"
    // gives "/share", and "/strimlet" gives none because its folder is "/".
    if (executable.empty() || executable.front() != '/') return std::nullopt;
    const std::string bin = parent_of(executable);
    const std::string prefix = parent_of(bin);
    if (bin.empty() || bin == "/" || prefix.empty()) return std::nullopt;
    return prefix == "/" ? std::string("/share") : prefix + "/share";
}

std::string kwin_window_list_hint(const KwinEntryFacts& facts) {
    std::string line = kScriptRoute;
    if (!facts.data_folder || !facts.entry_installed) {
        line +=
            "To let KWin list them, install the desktop entry strimlet.desktop "
            "(`cmake --install`), whose Exec names this program's path\n";
        return line;
    }
    const std::string entry = entry_path(*facts.data_folder);
    if (!facts.folder_searched) {
        // The entry is in place; what is missing is KWin looking there, which only the
        // session's environment decides.
        line += "The desktop entry " + entry +
                " is installed, but KWin does not read that folder: add " + *facts.data_folder +
                " to XDG_DATA_DIRS of the Plasma session (keeping /usr/local/share:/usr/share, "
                "for example in a script in ~/.config/plasma-workspace/env/), then log in again\n";
        return line;
    }
    // Reached only when the entry exists where KWin looks, so the entry's own contents are the
    // remaining suspect.
    line += "The desktop entry " + entry +
            " is where KWin looks, yet KWin did not grant the list: its Exec must name this "
            "program's path, " +
            facts.executable +
            ", and its X-KDE-Wayland-Interfaces must hold org_kde_plasma_window_management\n";
    return line;
}

KwinEntryFacts gather_kwin_entry_facts() {
    KwinEntryFacts facts;
    facts.executable = own_executable().value_or(std::string());
    facts.data_folder = install_data_folder(facts.executable);
    if (!facts.data_folder) return facts;
    struct stat st {};
    // stat follows links, so a link to a regular file also counts as installed.
    facts.entry_installed =
        ::stat(entry_path(*facts.data_folder).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // When the entry is missing, folder_searched is not looked up and keeps the value it was given
    // at construction.
    facts.folder_searched =
        facts.entry_installed && folder_searched(*facts.data_folder + "/applications");
    return facts;
}

}  // namespace strimlet
