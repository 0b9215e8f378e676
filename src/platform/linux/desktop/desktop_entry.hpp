// The few keys of a freedesktop desktop entry that tell which program a window belongs to and
// what kind of program it is. A pure parser over the file's text: localised keys, comments,
// groups other than [Desktop Entry] and malformed lines are passed over, never fatal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strimlet {

struct DesktopEntry {
    bool application = false;  // Type=Application; links and directories name no program
    bool hidden = false;       // Hidden=true: the entry is deleted, and masks any of its id below
    bool no_display = false;   // NoDisplay=true: kept out of menus, still a program
    std::string startup_wm_class;         // the WM_CLASS the program's windows carry, or empty
    std::vector<std::string> categories;  // in file order, empty parts dropped
    // The file names of the programs the entry starts: Exec's (past an `env` prefix and its
    // settings) and TryExec's, each once, in that order. Empty when neither names one.
    std::vector<std::string> programs;
};

// The [Desktop Entry] group of `text`; absent when the file has no such group. The first
// occurrence of a key wins, as a later duplicate is an error of the file.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

// The file name of the program an Exec value starts: its first word, unquoted, past an `env`
// prefix with its options and NAME=value settings, without its folder. Absent when the value
// names none (empty, an unclosed quote, `env` alone).
std::optional<std::string> exec_program_name(std::string_view exec);

// The desktop-file id of a file found at `relative_path` under an applications folder: the
// path with each '/' made '-' ("kde4/kate.desktop" gives "kde4-kate"), without ".desktop".
// Absent for a name that does not end in ".desktop".
std::optional<std::string> desktop_file_id(std::string_view relative_path);

}  // namespace strimlet
