// The application identifier a Wayland window reports, on its way into a snapshot. Every app id
// the Wayland sources see passes through here, so the desktop database's answer (which desktop
// file the id names) is added in this one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace strimlet {

// The identifier a snapshot carries for a window whose client calls itself `app_id`; absent for
// an empty id. Today the id itself.
std::optional<std::string> resolve_app_id(std::string_view app_id);

}  // namespace strimlet
