// Which process owns the front toplevel. Wayland's window lists name no process, so the owner
// is found another way, in this order: sway's IPC (the focused node's pid), then the one client
// of the compositor's socket whose program matches the window's app id. No answer is better than
// a guess: when neither is sure, the owner stays unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/clock.hpp"

namespace strimlet {

class ToplevelOwnerFinder {
  public:
    virtual ~ToplevelOwnerFinder() = default;
    // Main thread, when another toplevel comes to the front; waits at most until `deadline`.
    virtual std::optional<std::int32_t> find_pid(std::string_view app_id, Instant deadline) = 0;
};

// Uses SWAYSOCK when set, then the socket heuristic.
std::unique_ptr<ToplevelOwnerFinder> make_toplevel_owner_finder(Clock& monotonic);

}  // namespace strimlet
