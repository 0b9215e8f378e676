// The desktop database: every application's desktop entry found under the applications
// folders of the freedesktop base directories, Flatpak's and Snap's export folders included,
// indexed by desktop-file id and by StartupWMClass, both without case. Built whole and then
// only read, so a reload builds a new one beside it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/linux/desktop/desktop_entry.hpp"

namespace strimlet {

struct DesktopApp {
    std::string id;  // desktop-file id, without ".desktop"
    std::vector<std::string> categories;
};

class DesktopDatabase {
  public:
    // Whether an entry of exactly this id was offered before: the first folder holding an id
    // decides it, so later files of that id are not even read.
    bool claimed(const std::string& id) const { return claimed_.count(id) != 0; }

    // Offers the file found under `id`. Only the first offer of an id counts; a hidden entry,
    // an entry of another type or a file without a [Desktop Entry] group claims its id and
    // indexes nothing, so it masks the same id in later folders.
    void add(const std::string& id, const std::optional<DesktopEntry>& entry);

    // Without case. The first entry indexed under a key keeps it.
    const DesktopApp* find_by_id(std::string_view id) const;
    const DesktopApp* find_by_startup_wm_class(std::string_view wm_class) const;
    // The one entry whose Exec or TryExec starts a program of this file name; absent when none
    // or several do, as a name many entries start (sh, flatpak, a launcher) names none of them.
    const DesktopApp* find_by_unique_program(std::string_view program) const;

    std::size_t size() const { return apps_.size(); }
    std::size_t files_offered() const { return claimed_.size(); }

  private:
    std::vector<DesktopApp> apps_;
    std::unordered_set<std::string> claimed_;
    std::unordered_map<std::string, std::size_t> by_id_;        // lowered id
    std::unordered_map<std::string, std::size_t> by_wm_class_;  // lowered StartupWMClass
    // lowered program file name: the entries starting it
    std::unordered_map<std::string, std::vector<std::size_t>> by_program_;
};

// The applications folders, most trusted first: $XDG_DATA_HOME (else ~/.local/share), each
// folder of $XDG_DATA_DIRS (else /usr/local/share and /usr/share), then the Flatpak export
// folders (the user's, then the system's) and Snap's, each only once. Relative paths in the
// variables are ignored, as the base directory rules ask. Each value absent when unset.
std::vector<std::string> application_folders(const std::optional<std::string>& xdg_data_home,
                                             const std::optional<std::string>& xdg_data_dirs,
                                             const std::optional<std::string>& home);

// The same, from this process's environment.
std::vector<std::string> application_folders_from_environment();

// Reads every *.desktop file under `folders` (subfolders too, a few levels deep). Any thread;
// blocks on the file system for as long as reading the entries takes (milliseconds). A folder
// or file that cannot be read is passed over.
DesktopDatabase load_desktop_database(const std::vector<std::string>& folders);

}  // namespace strimlet
