#include "platform/linux/x11/x11_text.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace strimlet {
namespace {

constexpr char kEscape = '\x1b';

std::optional<std::string> as_application_id(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return application_id_text(*text);
}

}  // namespace

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (char c : latin1) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

std::string property_text(const TextProperty& property) {
    switch (property.encoding) {
        case TextEncoding::latin1:
            return latin1_to_utf8(property.bytes);
        case TextEncoding::compound_text:
            if (property.bytes.find(kEscape) == std::string::npos) {
                return latin1_to_utf8(property.bytes);
            }
            return repair_utf8(property.bytes);
        case TextEncoding::utf8:
        case TextEncoding::other:
            break;
    }
    return repair_utf8(property.bytes);
}

std::optional<std::string> window_title(const std::optional<TextProperty>& net_wm_name,
                                        const std::optional<TextProperty>& wm_name) {
    const auto capped = [](const TextProperty& property) {
        const std::string text = property_text(property);
        return std::string(utf8_prefix(text, kMaxTitleBytes));
    };
    if (net_wm_name) return capped(*net_wm_name);
    if (wm_name) return capped(*wm_name);
    return std::nullopt;
}

std::optional<std::string> wm_class_class(std::string_view wm_class) {
    const std::size_t end_of_instance = wm_class.find('\0');
    if (end_of_instance == std::string_view::npos) return std::nullopt;
    std::string_view rest = wm_class.substr(end_of_instance + 1);
    rest = rest.substr(0, rest.find('\0'));
    if (rest.empty()) return std::nullopt;
    return latin1_to_utf8(rest);
}

std::optional<std::string> wm_class_instance(std::string_view wm_class) {
    const std::string_view instance = wm_class.substr(0, wm_class.find('\0'));
    if (instance.empty()) return std::nullopt;
    return latin1_to_utf8(instance);
}

std::optional<std::string> choose_bundle_id(
    const DeclaredIds& ids, const std::function<std::optional<std::string>()>& sandbox_app_id) {
    if (auto id = as_application_id(ids.gtk_application_id)) return id;
    if (auto id = as_application_id(ids.kde_desktop_file)) return id;
    if (auto id = as_application_id(sandbox_app_id())) return id;
    return as_application_id(ids.wm_class_class);
}

}  // namespace strimlet
