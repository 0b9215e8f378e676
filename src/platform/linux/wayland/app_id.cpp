/*
 * Compares app ids without ASCII case, and picks what a Wayland window's snapshot carries: the
 * desktop database's answer when it gives one, else the window's app id, else its sandbox id.
 */
#include "platform/linux/wayland/app_id.hpp"

namespace strimlet {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            // Only A to Z are folded. Any other byte, including each byte of a multibyte UTF-8
            // character, must match exactly.
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

WaylandApp resolve_app_id(std::string_view app_id, std::optional<std::string> sandbox_app_id,
                          std::optional<std::int32_t> pid, const DesktopAppResolver* apps) {
    if (apps != nullptr) {
        WindowAppIds ids;
        // An empty app id is left unset rather than passed on as an empty name.
        if (!app_id.empty()) ids.application_id = std::string(app_id);
        ids.sandbox_app_id = sandbox_app_id;
        ids.pid = pid;
        if (std::optional<ResolvedApp> app = apps->resolve(ids)) {
            return WaylandApp{std::move(app->desktop_id), app->workspace_kind};
        }
    }
    if (!app_id.empty()) return WaylandApp{std::string(app_id), std::nullopt};
    // This gives no bundle id when the app id is empty and no sandbox id is known.
    return WaylandApp{std::move(sandbox_app_id), std::nullopt};
}

}  // namespace strimlet
