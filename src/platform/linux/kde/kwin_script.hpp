// The front window on KDE Plasma when KWin does not list its windows to the observer (no desktop
// entry grants it): a small KWin script, loaded over the session bus, calls the observer back
// with the active window on every activation and title change. Only KWin's own bus connection is
// believed: any other peer could otherwise feed the observer windows that do not exist. The bus
// is read without blocking on each step, and between steps the main loop sleeps on the bus and the
// compositor's socket; the Wayland connection is kept only to notice the compositor going away.
#pragma once

#include <memory>

#include "common/clock.hpp"
#include "platform/linux/desktop/desktop_app_resolver.hpp"
#include "platform/linux/session/reconnecting_window_source.hpp"
#include "platform/linux/wayland/wayland_connection.hpp"

namespace strimlet {

// KWin's shell protocol, offered to every client: the sign that the compositor is KWin.
inline constexpr const char* kKwinShell = "org_kde_plasma_shell";

// Loads and runs the script in the KWin that owns org.kde.KWin on the session bus; waits for
// the bus at most until `deadline`. Any thread; the session is then used by the main thread
// only. The error says what failed and what the user can do.
ConnectResult start_kwin_script_session(std::unique_ptr<WaylandConnection> connection,
                                        Instant deadline, Clock& monotonic,
                                        std::shared_ptr<const DesktopAppResolver> apps);

}  // namespace strimlet
