// Which process owns the front toplevel. Wayland's window lists name no process, so the owner
// is found another way, in this order: sway's IPC (the focused node's pid), then for an XWayland
// window the X server's own answer, then the one client of the compositor's socket whose program
// matches the window's app id. No answer is better than a guess: when none is sure, the owner
// stays unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace strimlet {

struct ToplevelProcess {
    std::int32_t pid = 0;
    // Set when the finder already knows the name, or knows it is not to be looked up ("unknown"
    // for another user's process); else it is read from /proc.
    std::optional<std::string> process_name;
};

struct OwnerLookup {
    std::optional<ToplevelProcess> process;
    // Nothing sure yet, though an answer is on the way (a just-started XWayland): ask again on
    // a later tick instead of settling on an unknown owner.
    bool pending = false;
};

class ToplevelOwnerFinder {
  public:
    virtual ~ToplevelOwnerFinder() = default;
    // Main thread, when another toplevel comes to the front, and again on later ticks while the
    // lookup is pending; waits at most until `deadline`.
    virtual OwnerLookup find_owner(std::string_view app_id, Instant deadline) = 0;
};

// Uses SWAYSOCK when set, then the X server that DISPLAY names when it is a running XWayland,
// then the socket heuristic.
std::unique_ptr<ToplevelOwnerFinder> make_toplevel_owner_finder(Clock& monotonic);

}  // namespace strimlet
