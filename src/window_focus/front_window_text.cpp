#include "window_focus/front_window_text.hpp"

#include "common/utf8.hpp"

namespace strimlet {

std::optional<std::string> application_id_text(std::string_view text) {
    const std::string clean = without_control_characters(repair_utf8(text));
    if (clean.empty()) return std::nullopt;
    return std::string(utf8_prefix(clean, kMaxApplicationIdBytes));
}

std::string window_title_text(std::string_view text) {
    const std::string valid = repair_utf8(text);
    return std::string(utf8_prefix(valid, kMaxTitleBytes));
}

FrontWindow shown_front_window(FrontWindow window) {
    if (window.snapshot.bundle_id) {
        window.snapshot.bundle_id = application_id_text(*window.snapshot.bundle_id);
    }
    if (window.window_title) window.window_title = window_title_text(*window.window_title);
    return window;
}

}  // namespace strimlet
