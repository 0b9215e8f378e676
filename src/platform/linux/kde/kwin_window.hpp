// What KWin tells about a window (its pid, app id and title), turned into a snapshot. Both KDE
// routes (KWin's window list and the KWin script) report the same facts, so they are named in
// this one place: the process from /proc, the application through the desktop database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/desktop/desktop_app_resolver.hpp"
#include "platform/linux/wayland/app_id.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {

struct KwinWindowFacts {
    std::int32_t pid = 0;  // 0: KWin knows no process for the window
    // A Wayland window's app id, or the desktop file KWin names for the window; empty when it
    // has neither. Valid UTF-8.
    std::string app_id;
    // An XWayland window's WM_CLASS halves, as KWin gives them (it lowers the class); absent for
    // a Wayland window. They lead to an entry by StartupWMClass as on X11.
    std::optional<std::string> x11_class;
    std::optional<std::string> x11_instance;
    std::string title;  // valid UTF-8; empty when the window has none
};

class KwinWindowNamer {
  public:
    // `apps` may be null (no database): ids are then kept as KWin gives them.
    explicit KwinWindowNamer(std::shared_ptr<const DesktopAppResolver> apps);

    // Main thread, when the front window changed; blocks only on /proc reads. The process is
    // looked up once per pid, not on every title change.
    FrontWindow name(const KwinWindowFacts& facts);

  private:
    WaylandApp app_of(const KwinWindowFacts& facts) const;

    struct Owner {
        std::int32_t pid = 0;
        std::string process_name;
        std::optional<std::string> sandbox_app_id;
    };
    std::shared_ptr<const DesktopAppResolver> apps_;
    std::optional<Owner> owner_;
};

}  // namespace strimlet
