// The KWin script route's two texts: the script KWin runs, which calls the observer back on the
// session bus with the active window on every activation and title change, and the reading of
// one such call. Pure, so both are tested without KWin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/kde/kwin_window.hpp"

namespace strimlet {

// Where the script's calls arrive, on the observer's own bus connection.
inline constexpr const char* kKwinReportPath = "/org/strimlet/KWinFocus";
inline constexpr const char* kKwinReportInterface = "org.strimlet.KWinFocus";
inline constexpr const char* kKwinReportMember = "Activated";
// The call's arguments, each as text (KWin's script engine passes numbers as doubles or
// integers depending on its version; text is the same everywhere): the window's pid, desktop
// file name, resource class, resource name, "x11" for an XWayland window (else empty) and
// caption. An empty pid says no window is active.
inline constexpr const char* kKwinReportSignature = "ssssss";

struct KwinReport {
    std::string_view pid;
    std::string_view desktop_file;
    std::string_view resource_class;
    std::string_view resource_name;
    std::string_view x11;
    std::string_view caption;
};

// The script that reports to the bus connection `observer` (a unique name such as ":1.42").
// Absent when `observer` is not a unique name: it is written into the script's text, so nothing
// but a unique name's characters may reach it.
std::optional<std::string> kwin_report_script(std::string_view observer);

// One report: absent when it says no window is active. A pid that is not a plain decimal of a
// positive 32-bit number counts as unknown (0). A Wayland window's app id is its desktop file
// name when KWin knows one, else its resource class (which KWin takes from the app id); an
// XWayland window keeps its class and instance apart, as the X11 source does. Texts are repaired
// to valid UTF-8.
std::optional<KwinWindowFacts> read_kwin_report(const KwinReport& report);

}  // namespace strimlet
