#include "platform/linux/wayland/app_id.hpp"

namespace strimlet {

std::optional<std::string> resolve_app_id(std::string_view app_id) {
    if (app_id.empty()) return std::nullopt;
    return std::string(app_id);
}

}  // namespace strimlet
