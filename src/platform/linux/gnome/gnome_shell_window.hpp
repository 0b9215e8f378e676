// The front window under GNOME Shell. Mutter tells no other program which window has the focus
// (the shell's own Introspect interface is refused outside its unsafe mode and names no
// process), so the project's GNOME Shell extension, running inside the shell, publishes it on
// the session bus: one property with a change signal. This source reads it once at start, then
// follows the signals, taking in what the bus has queued without ever blocking a step; between
// steps the main loop sleeps on the bus. An extension enabled after the observer started is
// taken up as its bus name appears. Only the shell itself is believed: the extension's bus name
// must be owned by the same connection as org.gnome.Shell, and only signals from that connection
// are taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "platform/linux/desktop/desktop_app_resolver.hpp"
#include "platform/linux/session/reconnecting_window_source.hpp"
#include "platform/linux/wayland/wayland_connection.hpp"

namespace strimlet {

// A Wayland global only Mutter offers: its presence says the compositor is GNOME's.
inline constexpr const char* kMutterGtkShell = "gtk_shell1";

// Where the extension publishes the focused window.
inline constexpr const char* kGnomeExtensionUuid = "front-window@strimlet";
inline constexpr const char* kGnomeExtensionBusName = "org.strimlet.FrontWindow";
inline constexpr const char* kGnomeExtensionPath = "/org/strimlet/FrontWindow";
inline constexpr const char* kGnomeExtensionInterface = "org.strimlet.FrontWindow1";
inline constexpr const char* kGnomeExtensionProperty = "Window";
inline constexpr const char* kGnomeExtensionSignature = "(issss)";

// The property's value: the focused window as GNOME Shell describes it.
struct ShellWindow {
    std::int32_t pid = 0;  // 0 when the shell does not know it
    std::string wm_class;  // a Wayland client's app id, or an X11 window's class
    std::string gtk_application_id;
    std::string sandboxed_app_id;
    std::string title;
    friend bool operator==(const ShellWindow&, const ShellWindow&) = default;
};

// The id a shell window is named by: the GTK application id (it names the desktop entry) when
// the window has one, else its WM class.
std::string shell_window_app_id(const ShellWindow& window);

// Whether the value says no window has the focus.
bool no_window_in_front(const ShellWindow& window);

// Follows the focused window through the extension on the session bus. `connection` told that
// the compositor is Mutter and is not needed further. Waits for the bus at most until
// `deadline`. While the extension is not enabled (or its name is held by another program) the
// session sees no window and has said on standard error how to enable it. The error says what
// failed (no session bus, no GNOME Shell on it). Any thread; the session is then used by the
// main thread only.
ConnectResult start_gnome_shell_session(std::unique_ptr<WaylandConnection> connection,
                                        Instant deadline, Clock& monotonic,
                                        std::shared_ptr<const DesktopAppResolver> apps);

}  // namespace strimlet
