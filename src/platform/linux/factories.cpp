// Which front window source this Linux session gets: in a Wayland session the first Wayland
// source the compositor offers, else the X11 source (which in a Wayland session sees only
// XWayland windows, and says so once).
#include <cstdlib>

#include "common/thread.hpp"
#include "platform/linux/wayland/wayland_sources.hpp"
#include "platform/linux/x11/x11_display.hpp"
#include "platform/linux/x11/x11_window_source.hpp"

namespace strimlet {
namespace {

constexpr const char* kDiagnosticPrefix = "[strimlet] window.focus: ";

void write_line(const std::string& line) { write_diagnostic(line); }

}  // namespace

std::unique_ptr<FrontWindowSource> make_front_window_source() {
    Clock& monotonic = system_monotonic_clock();
    // Windows are named through the desktop database, read now and kept current by its own
    // thread.
    std::shared_ptr<DesktopAppResolver> apps = start_desktop_app_resolver();
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
        auto source = make_wayland_window_source(monotonic, write_line, apps);
        if (source) return std::move(*source);
        write_diagnostic(
            std::string(kDiagnosticPrefix) + source.error().text +
            "; following X11 windows instead. This is a Wayland session (WAYLAND_DISPLAY "
            "is set): only X11 windows, shown through XWayland, are seen; while a native "
            "Wayland window is in front no focus change is reported\n");
    }
    return std::make_unique<X11WindowSource>(make_x11_connector(std::move(apps)),
                                             monotonic, write_line);
}

}  // namespace strimlet
