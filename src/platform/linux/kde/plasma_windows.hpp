// The front window on KDE Plasma through KWin's own window list (org_kde_plasma_window_management):
// every window's pid, app id, title and state, XWayland windows included, and the active one is
// in front. KWin offers the list only to a program that a desktop entry names by its absolute
// path with X-KDE-Wayland-Interfaces=org_kde_plasma_window_management; without that entry the
// compositor does not list it, and the KWin script route takes over. The list is kept current
// from events read without blocking; between reads the main loop sleeps on KWin's socket.
#pragma once

#include <memory>

#include "common/clock.hpp"
#include "platform/linux/desktop/desktop_app_resolver.hpp"
#include "platform/linux/session/reconnecting_window_source.hpp"
#include "platform/linux/wayland/wayland_connection.hpp"

namespace strimlet {

inline constexpr const char* kPlasmaWindowManagement = "org_kde_plasma_window_management";

// Follows the windows of `connection`, whose compositor offers the list; waits for the first
// full list at most until `deadline`. App ids are named through `apps` (may be null). Any
// thread; the session is then used by the main thread only.
ConnectResult start_plasma_session(std::unique_ptr<WaylandConnection> connection, Instant deadline,
                                   Clock& monotonic,
                                   std::shared_ptr<const DesktopAppResolver> apps);

}  // namespace strimlet
