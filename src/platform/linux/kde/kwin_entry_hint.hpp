// What to tell the user when KWin keeps its window list from this program: the desktop entry
// that grants it is missing, installed under a data folder KWin does not search, or found but
// naming another program. The facts are gathered from this process's own path and environment
// (KWin's session gives both the same data folders); the advice is decided from them alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strimlet {

inline constexpr std::string_view kKwinEntryName = "strimlet.desktop";

// The data folder of the installation this program runs from: the folder above the program's
// folder, then share (`/opt/s/bin/strimlet` gives `/opt/s/share`), where `cmake --install` put
// the entry under applications/. Absent for a path with too few folders.
std::optional<std::string> install_data_folder(std::string_view executable);

struct KwinEntryFacts {
    std::string executable;                  // this program's absolute path
    std::optional<std::string> data_folder;  // install_data_folder(executable)
    bool entry_installed = false;            // data_folder/applications/strimlet.desktop exists
    bool folder_searched = false;            // data_folder is one KWin reads entries from
};

// The whole diagnostic line, line feed included.
std::string kwin_window_list_hint(const KwinEntryFacts& facts);

// Any thread; reads /proc/self/exe, the file system and the data folder variables.
KwinEntryFacts gather_kwin_entry_facts();

}  // namespace strimlet
