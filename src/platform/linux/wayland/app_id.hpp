// The application identifier a Wayland window reports, on its way into a snapshot. Every app id
// the Wayland sources see passes through here, so the desktop database's answer (which desktop
// file the id names, and what kind of program its categories say it is) is added in this one
// place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/desktop/desktop_app_resolver.hpp"

namespace strimlet {

struct WaylandApp {
    std::optional<std::string> bundle_id;
    std::optional<WorkspaceContext> workspace_hint;
};

// App ids and X11 classes are compared so: clients differ in the case they give them.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// What a snapshot carries for a window whose client calls itself `app_id`, owned by process
// `pid` whose sandbox id is `sandbox_app_id` (each when known): the desktop-file id of the entry
// the ids lead to (compared without case; an app id that names no entry is matched by the bus
// name its process holds, StartupWMClass, then a unique Exec program), else the app id itself,
// else the sandbox id. `apps` may be null (no database).
WaylandApp resolve_app_id(std::string_view app_id, std::optional<std::string> sandbox_app_id,
                          std::optional<std::int32_t> pid, const DesktopAppResolver* apps);

}  // namespace strimlet
