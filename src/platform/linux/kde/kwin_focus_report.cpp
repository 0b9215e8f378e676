#include "platform/linux/kde/kwin_focus_report.hpp"

#include <charconv>
#include <cstdint>

#include "common/utf8.hpp"

namespace strimlet {
namespace {

bool is_unique_bus_name(std::string_view name) {
    if (name.size() < 2 || name.size() > 255 || name.front() != ':') return false;
    for (const char c : name.substr(1)) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::int32_t read_pid(std::string_view text) {
    std::int32_t pid = 0;
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid < 1) return 0;
    return pid;
}

// KWin 6 renamed the client to a window (activeWindow, windowActivated); KWin 5 has only the
// client names. Only an XWayland window has an X11 window id. The caption is watched on the active
// window alone, so a title change (a meeting starting in a browser tab) is reported as it happens.
constexpr std::string_view kScriptBody = R"js(
(function () {
    var watched = null;
    function text(value) { return value === undefined || value === null ? "" : String(value); }
    function send() {
        var w = watched;
        callDBus(observer, path, iface, member,
                 w ? text(w.pid) : "", w ? text(w.desktopFileName) : "",
                 w ? text(w.resourceClass) : "", w ? text(w.resourceName) : "",
                 w && w.windowId ? "x11" : "", w ? text(w.caption) : "");
    }
    function activated(w) {
        if (watched) {
            try { watched.captionChanged.disconnect(send); } catch (e) {}
        }
        watched = w ? w : null;
        if (watched) watched.captionChanged.connect(send);
        send();
    }
    if (workspace.windowActivated) {
        workspace.windowActivated.connect(activated);
        activated(workspace.activeWindow);
    } else {
        workspace.clientActivated.connect(activated);
        activated(workspace.activeClient);
    }
})();
)js";

}  // namespace

std::optional<std::string> kwin_report_script(std::string_view observer) {
    if (!is_unique_bus_name(observer)) return std::nullopt;
    std::string script = "// Reports the active window to the strimlet observer that loaded it.\n";
    script += "var observer = \"" + std::string(observer) + "\";\n";
    script += std::string("var path = \"") + kKwinReportPath + "\";\n";
    script += std::string("var iface = \"") + kKwinReportInterface + "\";\n";
    script += std::string("var member = \"") + kKwinReportMember + "\";\n";
    script += kScriptBody;
    return script;
}

std::optional<KwinWindowFacts> read_kwin_report(const KwinReport& report) {
    if (report.pid.empty()) return std::nullopt;
    KwinWindowFacts facts;
    facts.pid = read_pid(report.pid);
    facts.title = repair_utf8(report.caption);
    if (report.x11 == "x11") {
        facts.app_id = repair_utf8(report.desktop_file);
        facts.x11_class = repair_utf8(report.resource_class);
        facts.x11_instance = repair_utf8(report.resource_name);
    } else {
        facts.app_id =
            repair_utf8(report.desktop_file.empty() ? report.resource_class : report.desktop_file);
    }
    return facts;
}

}  // namespace strimlet
