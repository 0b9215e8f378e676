/*
 * Builds the desktop database from the applications folders. The folder list comes from the
 * environment; each folder is walked in order, with its names sorted and subfolders included. Each
 * .desktop file is offered to DesktopDatabase::add, which indexes the entry's id, StartupWMClass
 * and programs by lowered key to positions in apps_. Every offered id goes into claimed_, so the
 * first folder holding an id decides it, and later files of that id are skipped before being read.
 */
#include "platform/linux/desktop/desktop_database.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/file_status.hpp"
#include "common/safe_file_read.hpp"
#include "common/utf8.hpp"

namespace strimlet {
namespace {

// Desktop entries are a few KiB; a larger file is not one.
constexpr std::size_t kMaxEntryBytes = 256 * 1024;
// Vendors nest at most one level (kde4/); a deeper tree, or a link loop, is not walked further.
constexpr int kMaxDepth = 3;

// Absent only for an unset variable; application_folders treats a set but empty value the same
// way.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Empty or relative bases are dropped. Trailing slashes are stripped so "/usr/share/" and
// "/usr/share" both give "/usr/share/applications" and count once.
void add_folder(std::vector<std::string>& out, std::string base) {
    if (base.empty() || base.front() != '/') return;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/applications";
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
}

// A folder that cannot be opened lists nothing. Every name but "." and ".." is kept, including
// hidden files.
std::vector<std::string> sorted_names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // Directory order is the file system's; sorting makes the winner among files that share
    // a StartupWMClass the same on every load.
    std::sort(names.begin(), names.end());
    return names;
}

// `relative` is the path below the applications folder that the id is built from: "kde4" with
// "kate.desktop" gives "kde4-kate". Depth starts at 0, so at most three nested levels are entered.
void load_folder(DesktopDatabase& db, const std::string& folder, const std::string& relative,
                 int depth) {
    for (const std::string& name : sorted_names(folder)) {
        const std::string path = folder + "/" + name;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        if (const std::optional<std::string> id = desktop_file_id(rel)) {
            if (db.claimed(*id)) continue;
            const SafeFileRead read = safe_read_file(path, kMaxEntryBytes, FinalLink::follow);
            // A file that cannot be read is never offered, so its id stays unclaimed and a later
            // folder's file of that id can still win.
            if (read.ok()) db.add(*id, parse_desktop_entry(read.bytes));
        } else if (depth < kMaxDepth && is_directory(path)) {
            load_folder(db, path, rel, depth + 1);
        }
    }
}

}  // namespace

void DesktopDatabase::add(const std::string& id, const std::optional<DesktopEntry>& entry) {
    // A repeat offer returns before anything is indexed. An entry that is hidden or not an
    // application has still claimed its id by this point.
    if (!claimed_.insert(id).second) return;
    if (!entry || !entry->application || entry->hidden) return;
    const std::size_t index = apps_.size();
    apps_.push_back(DesktopApp{id, entry->categories});
    // emplace keeps an existing key. Of two ids that differ only in case, both are stored in
    // apps_, but only the first one added is found.
    by_id_.emplace(lower_for_keyword_match(id), index);
    if (!entry->startup_wm_class.empty()) {
        by_wm_class_.emplace(lower_for_keyword_match(entry->startup_wm_class), index);
    }
    // Indexes by `entry->programs`, which holds Exec's program and then TryExec's.
    for (const std::string& program : entry->programs) {
        std::vector<std::size_t>& starters = by_program_[lower_for_keyword_match(program)];
        // Exec and TryExec may differ only in case; the entry still counts once.
        if (starters.empty() || starters.back() != index) starters.push_back(index);
    }
}

const DesktopApp* DesktopDatabase::find_by_id(std::string_view id) const {
    const auto it = by_id_.find(lower_for_keyword_match(id));
    return it == by_id_.end() ? nullptr : &apps_[it->second];
}

const DesktopApp* DesktopDatabase::find_by_startup_wm_class(std::string_view wm_class) const {
    const auto it = by_wm_class_.find(lower_for_keyword_match(wm_class));
    return it == by_wm_class_.end() ? nullptr : &apps_[it->second];
}

const DesktopApp* DesktopDatabase::find_by_unique_program(std::string_view program) const {
    const auto it = by_program_.find(lower_for_keyword_match(program));
    // A program started by two entries answers nothing, just as an unknown program does.
    if (it == by_program_.end() || it->second.size() != 1) return nullptr;
    return &apps_[it->second.front()];
}

std::vector<std::string> application_folders(const std::optional<std::string>& xdg_data_home,
                                             const std::optional<std::string>& xdg_data_dirs,
                                             const std::optional<std::string>& home) {
    std::vector<std::string> out;
    std::string data_home;
    // A relative XDG_DATA_HOME is ignored and falls back to HOME.
    if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
        data_home = *xdg_data_home;
    } else if (home && !home->empty()) {
        data_home = *home + "/.local/share";
    }
    while (data_home.size() > 1 && data_home.back() == '/') data_home.pop_back();
    add_folder(out, data_home);
    const std::string dirs = xdg_data_dirs && !xdg_data_dirs->empty()
                                 ? *xdg_data_dirs
                                 : std::string("/usr/local/share:/usr/share");
    std::size_t start = 0;
    // `<=` takes the part after the last colon. "/a::/b" gives "/a", "" and "/b", and add_folder
    // drops the empty one. A missing colon makes `colon` the size, and `start` then passes the
    // end.
    while (start <= dirs.size()) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        add_folder(out, dirs.substr(start, colon - start));
        start = colon + 1;
    }
    // A host may start the observer from an environment that never read the profile scripts
    // which add these; programs installed through them must still be known.
    if (!data_home.empty()) add_folder(out, data_home + "/flatpak/exports/share");
    add_folder(out, "/var/lib/flatpak/exports/share");
    add_folder(out, "/var/lib/snapd/desktop");
    return out;
}

std::vector<std::string> application_folders_from_environment() {
    return application_folders(env_value("XDG_DATA_HOME"), env_value("XDG_DATA_DIRS"),
                               env_value("HOME"));
}

DesktopDatabase load_desktop_database(const std::vector<std::string>& folders) {
    DesktopDatabase db;
    // The folder order is the precedence, since add keeps the first offer of each id.
    for (const std::string& folder : folders) load_folder(db, folder, "", 0);
    return db;
}

}  // namespace strimlet
