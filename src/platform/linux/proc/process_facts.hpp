// What /proc tells about the process behind a window: its executable's file name, and the
// application id a Flatpak or Snap sandbox gives it. The parsers are pure; the readers open
// the few small files they need and keep nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strimlet {

// The file name of an executable link target ("/usr/bin/xterm" gives "xterm"), without the
// " (deleted)" the kernel appends once the file was replaced, as valid UTF-8. "unknown" when
// nothing is left.
std::string executable_file_name(std::string_view link_target);

// The "name" key of the [Application] group of a .flatpak-info file.
std::optional<std::string> flatpak_app_id(std::string_view flatpak_info);

// The snap a process runs in, from its /proc/PID/cgroup text: snapd places each snap
// application in a unit named "snap.<snap>.<app>...", and a snap name holds no dot.
std::optional<std::string> snap_name_from_cgroup(std::string_view cgroup);

// Main thread, per snapshot; never blocks. Whether the process runs as this user. A pid that
// only a window's own _NET_WM_PID names may be any process a client cares to name, so another
// user's process is not looked into: its name is not ours to report.
bool is_own_process(std::int32_t pid);

// Main thread, per snapshot; blocks only on /proc reads. "unknown" when the link cannot be
// read (the process ended, or is not ours to inspect).
std::string process_name_of(std::int32_t pid);

// Main thread, per snapshot; blocks only on /proc reads. The Flatpak application id, else the
// snap name; absent outside a sandbox.
std::optional<std::string> sandbox_app_id_of(std::int32_t pid);

}  // namespace strimlet
