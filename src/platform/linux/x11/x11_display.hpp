// The display behind the X11 front window source, spoken to through libxcb (never Xlib, whose
// default I/O error handler ends the process when the display dies).
#pragma once

#include <memory>

#include "platform/linux/desktop/desktop_app_resolver.hpp"
#include "platform/linux/session/reconnecting_window_source.hpp"

namespace strimlet {

// Connects to the display that DISPLAY names, interns the atoms and asks for the X-Resource
// version, all once for the connection's life. Any thread; blocks until the server has
// answered or refused, which for a stopped server can be forever. Windows are named through
// `apps`, the desktop database; without one they keep the ids they declare.
ConnectResult connect_x11_display(Clock& monotonic,
                                  std::shared_ptr<const DesktopAppResolver> apps = nullptr);

// Runs each attempt on its own short-lived detached thread, so a server that never answers
// holds that thread and not the poll loop.
std::unique_ptr<DisplayConnector> make_x11_connector(
    std::shared_ptr<const DesktopAppResolver> apps);

}  // namespace strimlet
