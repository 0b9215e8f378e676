// What the core asks of a Linux platform (src/platform/platform.hpp), chosen here by probing
// the session once at start: which desktop answers decides the front window source and the
// input tap; the audio probe, the file watcher and the meeting aliases are the same everywhere.
//
// The front window source: in a Wayland session the first Wayland source the compositor offers,
// else the X11 source (which in a Wayland session sees only XWayland windows, and says so
// once).
//
// The input tap: in a Wayland session the compositor shows other programs no key or button press;
// reading them from /dev/input would take keylogger-grade access, which the observer does not ask
// for. There, idle time comes from the compositor's idle notices (or, on GNOME, from Mutter's idle
// monitor), the counts stay at zero, and one line at start says so. Elsewhere, and where the
// compositor offers no idle notice, the X11 tap counts every press (in a Wayland session only those
// sent to XWayland windows).
#include <cctype>
#include <cstdlib>
#include <string>

#include "common/thread.hpp"
#include "platform/linux/gnome/idle_mutter_tap.hpp"
#include "platform/linux/inotify_watcher.hpp"
#include "platform/linux/meeting_aliases.hpp"
#include "platform/linux/pulse_audio_probe.hpp"
#include "platform/linux/session/reconnecting_window_source.hpp"
#include "platform/linux/wayland/idle_tap.hpp"
#include "platform/linux/wayland/wayland_connection.hpp"
#include "platform/linux/wayland/wayland_sources.hpp"
#include "platform/linux/x11/x11_display.hpp"
#include "platform/linux/x11/x11_input_tap.hpp"
#include "platform/platform.hpp"

namespace strimlet {
namespace {

void write_line(const std::string& line) { write_diagnostic(line); }

constexpr const char* kCadencePrefix = "[strimlet] input.cadence: ";
// How long the tap thread waits, once at start, for the compositor to list its protocols.
constexpr std::int64_t kProbeMs = 5000;

std::string counts_unavailable(const std::string& source) {
    return std::string(kCadencePrefix) + "this is a Wayland session: idle time comes from " +
           source +
           "; keystrokes, mouse clicks, mouse distance and active typing time are not available "
           "under Wayland and are reported as 0 (reading them would take raw access to "
           "/dev/input, which the observer does not use)\n";
}

bool names_gnome(const char* desktops) {
    if (desktops == nullptr) return false;
    std::string lowered(desktops);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered.find("gnome") != std::string::npos;
}

// Mutter is the compositor that offers gtk_shell1; XDG_CURRENT_DESKTOP names GNOME where a
// session manager set it.
bool is_gnome(const WaylandConnection& connection) {
    return connection.offered("gtk_shell1") != nullptr ||
           names_gnome(std::getenv("XDG_CURRENT_DESKTOP"));
}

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
            std::string(kWindowFocusDiagnostic) + source.error().text +
            "; following X11 windows instead. This is a Wayland session (WAYLAND_DISPLAY "
            "is set): only X11 windows, shown through XWayland, are seen; while a native "
            "Wayland window is in front no focus change is reported\n");
    }
    return std::make_unique<ReconnectingWindowSource>(make_x11_connector(std::move(apps)),
                                                      monotonic, write_line);
}

std::unique_ptr<InputTap> make_input_tap() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland == nullptr || *wayland == '\0') return std::make_unique<X11RecordTap>();
    Clock& clock = system_monotonic_clock();
    auto connection = WaylandConnection::open(add_millis(clock.now(), kProbeMs), clock);
    if (!connection) {
        write_diagnostic(std::string(kCadencePrefix) + "watching for idle time failed (" +
                         connection.error().text +
                         "); counting X11 input instead, which in a Wayland session is only the "
                         "input sent to XWayland windows\n");
        return std::make_unique<X11RecordTap>();
    }
    if (const auto protocol = offered_idle_protocol(**connection)) {
        write_diagnostic(counts_unavailable(std::string("the compositor's idle notices (") +
                                            idle_protocol_global(*protocol) + ")"));
        return std::make_unique<WaylandIdleTap>(std::move(*connection));
    }
    if (is_gnome(**connection)) {
        write_diagnostic(counts_unavailable("GNOME's idle monitor (org.gnome.Mutter.IdleMonitor)"));
        return std::make_unique<MutterIdleTap>();
    }
    write_diagnostic(std::string(kCadencePrefix) + "the Wayland compositor " +
                     (*connection)->name() +
                     " offers no idle notice (neither ext_idle_notifier_v1 nor "
                     "org_kde_kwin_idle); counting X11 input instead, which in a Wayland session "
                     "is only the input sent to XWayland windows\n");
    return std::make_unique<X11RecordTap>();
}

std::unique_ptr<AudioProbe> make_audio_probe() { return std::make_unique<PulseAudioProbe>(); }

MeetingAliases platform_meeting_aliases() { return linux_meeting_aliases(); }

Result<std::unique_ptr<FileWatcher>> make_file_watcher(FileWatcher::Delivery deliver) {
    auto watcher = InotifyWatcher::create(std::move(deliver));
    if (!watcher) return watcher.error();
    return std::unique_ptr<FileWatcher>(std::move(*watcher));
}

}  // namespace strimlet
