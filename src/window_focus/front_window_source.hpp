// The front window source: which application owns the front-most normal window right now.
// The core sees only this interface; the platform adapter lives in its own folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/observations.hpp"

namespace strimlet {

struct FrontAppSnapshot {
    std::string process_name;  // executable's file name, or "unknown"; valid UTF-8
    std::optional<std::string> bundle_id;
    // At least 1 when known. Unknown only where the window system names no process and nothing
    // else could tell it for sure (some Wayland compositors); the process name is then "unknown".
    std::optional<std::int32_t> pid;
    // The kind the platform's own description of the application names (on Linux, the
    // categories of its desktop entry): terminal, browser or editor. It decides only where
    // the classification rules give "other". Absent where the platform has no such
    // description.
    std::optional<WorkspaceContext> workspace_hint = std::nullopt;
};

struct FrontWindow {
    FrontAppSnapshot snapshot;
    std::optional<std::string> window_title;  // valid UTF-8
};

// What every line the window.focus observation writes to standard error begins with.
inline constexpr const char* kWindowFocusDiagnostic = "[strimlet] window.focus: ";

class FrontWindowSource {
  public:
    virtual ~FrontWindowSource() = default;
    // Main thread, once per tick. Blocks at most briefly (the adapter bounds its own waits);
    // every problem gives an absent result, never an error.
    virtual std::optional<FrontWindow> poll_front_window_meta() = 0;
};

}  // namespace strimlet
