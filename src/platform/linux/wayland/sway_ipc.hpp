// Asking sway which process owns the focused window: its IPC socket (SWAYSOCK) answers a
// get_tree request with the whole layout as JSON, where the focused node carries the pid of
// its client. The foreign-toplevel protocol names no process, so this is the first way the
// Wayland source finds one. Framing and tree reading are pure and tested without sway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace strimlet {

inline constexpr std::uint32_t kSwayGetTree = 4;

// One request: the "i3-ipc" magic, the payload length and the type (both in the machine's byte
// order, as sway reads them), then the payload.
std::string sway_ipc_request(std::uint32_t type, std::string_view payload);

// The payload length a reply header announces, when the header is a reply of `type`.
std::optional<std::uint32_t> sway_reply_length(std::string_view header, std::uint32_t type);
inline constexpr std::size_t kSwayHeaderSize = 14;

// What the tree says of its focused node, when that node is a window.
struct SwayFocusedWindow {
    std::optional<std::int32_t> pid;       // at least 1 when present
    std::optional<std::string> app_id;     // a native client's app id
    std::optional<std::string> x11_class;  // an XWayland client's WM_CLASS class
};

// The focused node of a get_tree reply. Absent when the reply does not parse, nothing is focused,
// or the focused node is no window (an empty workspace, an output).
std::optional<SwayFocusedWindow> sway_focused_window(std::string_view tree_json);

// Whether the focused window is the toplevel whose app id is `app_id`: sway gives a native
// window's app id, and an XWayland window's class as its toplevel app id.
bool sway_window_matches(const SwayFocusedWindow& window, std::string_view app_id);

// Main thread, on a change of front window; sends get_tree to the socket at `socket_path` and
// waits for the whole reply at most until `deadline` on `clock`.
Result<std::string> sway_get_tree(const std::string& socket_path, Instant deadline, Clock& clock);

}  // namespace strimlet
