// The texts of a front window as the rest of the observer may use them. Every window system
// lets the client that owns a window name it as it likes, and every source, of any platform,
// hands its answer to the core, so the one clean-up happens here, once per tick, before the
// focus session or the meeting tracker sees the window: a source cannot skip it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "window_focus/front_window_source.hpp"

namespace strimlet {

// An application id goes into every line about its window, so it is kept to a size a host's
// line reader takes (and well within one atomic pipe write), without control characters; a
// title is only matched against meeting keywords, so a short prefix does.
inline constexpr std::size_t kMaxApplicationIdBytes = 255;
inline constexpr std::size_t kMaxTitleBytes = 1024;

// `text` as an application id: repaired to valid UTF-8, control characters removed, then cut at
// a character boundary to kMaxApplicationIdBytes. Absent when nothing is left.
std::optional<std::string> application_id_text(std::string_view text);

// `text` as a window title: repaired to valid UTF-8 and cut at a character boundary to
// kMaxTitleBytes.
std::string window_title_text(std::string_view text);

// The window with its application id and title cleaned as above; the rest is kept.
FrontWindow shown_front_window(FrontWindow window);

}  // namespace strimlet
