// The front window on wlroots compositors (sway and its family): their foreign-toplevel list
// (zwlr_foreign_toplevel_manager_v1) reports every toplevel's app id, title and state, and the
// activated one is in front. The list is kept up to date from events read without blocking, and
// between reads the main loop sleeps on the compositor's socket.
#pragma once

#include <memory>

#include "common/clock.hpp"
#include "platform/linux/desktop/desktop_app_resolver.hpp"
#include "platform/linux/session/reconnecting_window_source.hpp"
#include "platform/linux/wayland/wayland_connection.hpp"

namespace strimlet {

inline constexpr const char* kWlrootsToplevelManager = "zwlr_foreign_toplevel_manager_v1";

// Follows the toplevels of `connection`, whose compositor offers the manager; waits for the
// first full list at most until `deadline`. App ids are named through `apps` (may be null).
// Any thread; the session is then used by the main thread only.
ConnectResult start_wlroots_session(std::unique_ptr<WaylandConnection> connection, Instant deadline,
                                    Clock& monotonic,
                                    std::shared_ptr<const DesktopAppResolver> apps);

}  // namespace strimlet
