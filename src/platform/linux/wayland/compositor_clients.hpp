// Which processes are clients of the Wayland compositor, for compositors that say nothing of
// who owns a window. The kernel's socket diagnostics (netlink sock_diag) list the compositor's
// ends of its connections together with their peers; /proc/*/fd tells which processes hold
// those peers. The window's app id then picks among them, and only a single clear match counts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace strimlet {

struct ClientProcess {
    std::int32_t pid = 0;
    std::string executable;                 // the executable's file name
    std::optional<std::string> sandbox_id;  // Flatpak id or snap name
};

// The client whose Flatpak id, executable name, or last part of a reverse-domain app id equals
// `app_id` (ignoring ASCII case). Absent unless exactly one process matches.
std::optional<std::int32_t> choose_client_pid(std::string_view app_id,
                                              const std::vector<ClientProcess>& clients);

// The inode numbers of the sockets connected to the listening socket bound at `socket_path`,
// seen from the client side. Main thread; one netlink dump. Absent when the kernel refuses the
// query (no sock_diag, or not allowed).
std::optional<std::set<std::uint64_t>> compositor_client_sockets(const std::string& socket_path);

// Processes other than this one holding any of `sockets`. Main thread; reads /proc.
std::vector<ClientProcess> processes_holding(const std::set<std::uint64_t>& sockets);

// The path of the compositor's socket: WAYLAND_DISPLAY itself when absolute, else inside
// XDG_RUNTIME_DIR. Absent when neither says.
std::optional<std::string> wayland_socket_path();

}  // namespace strimlet
