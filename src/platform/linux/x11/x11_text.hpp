// Turning X11 window properties into the texts a snapshot shows: window titles in the
// encodings clients use, the class part of WM_CLASS, and the choice of application identifier.
// Pure functions over bytes, so they are tested without a display.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "window_focus/front_window_text.hpp"

namespace strimlet {

// ISO 8859-1 bytes (the X STRING type) as UTF-8: every byte is the code point of its value.
std::string latin1_to_utf8(std::string_view latin1);

// How a text property's value is encoded, from its type atom.
enum class TextEncoding { utf8, latin1, compound_text, other };

struct TextProperty {
    std::string bytes;
    TextEncoding encoding = TextEncoding::other;
};

// Any property's text as valid UTF-8. COMPOUND_TEXT starts out in Latin-1 and switches
// character sets by escape sequences; without any escape it is plain Latin-1, with escapes it
// is read as UTF-8 with repairs (best effort). Unknown encodings get the same best effort.
std::string property_text(const TextProperty& property);

// _NET_WM_NAME when set, else WM_NAME, cut to kMaxTitleBytes; absent when neither is set.
std::optional<std::string> window_title(const std::optional<TextProperty>& net_wm_name,
                                        const std::optional<TextProperty>& wm_name);

// WM_CLASS holds two NUL-terminated Latin-1 strings, instance then class. The class, as UTF-8;
// absent when there is no class part or it is empty.
std::optional<std::string> wm_class_class(std::string_view wm_class);

// The instance part of WM_CLASS (the first string), as UTF-8; absent when it is empty.
std::optional<std::string> wm_class_instance(std::string_view wm_class);

// Identifiers a window or its process declares, in the order they are trusted.
struct DeclaredIds {
    std::optional<std::string> gtk_application_id;  // _GTK_APPLICATION_ID
    std::optional<std::string> kde_desktop_file;    // _KDE_NET_WM_DESKTOP_FILE
    std::optional<std::string> wm_class_class;      // the fallback
};

// The first non-empty of: the GTK application id, the KDE desktop file, the sandbox
// application id (asked for only when both window ids are missing, since it reads /proc),
// then the WM_CLASS class, each taken as application_id_text. Absent when none is there.
std::optional<std::string> choose_bundle_id(
    const DeclaredIds& ids, const std::function<std::optional<std::string>()>& sandbox_app_id);

}  // namespace strimlet
