// The front window on KDE Plasma: KWin's window list when KWin lists its windows to this program
// (a desktop entry grants it), else a KWin script over the session bus.
#pragma once

#include <memory>

#include "common/clock.hpp"
#include "platform/linux/desktop/desktop_app_resolver.hpp"
#include "platform/linux/kde/kwin_script.hpp"
#include "platform/linux/session/reconnecting_window_source.hpp"
#include "platform/linux/wayland/wayland_connection.hpp"

namespace strimlet {

// Any thread; blocks at most until `deadline`. `connection` is to KWin (it offers kKwinShell).
ConnectResult start_kde_session(std::unique_ptr<WaylandConnection> connection, Instant deadline,
                                Clock& monotonic, std::shared_ptr<const DesktopAppResolver> apps);

}  // namespace strimlet
