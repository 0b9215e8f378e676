// The front window source: which application owns the front-most normal window right now.
// The core sees only this interface; the platform adapter lives in its own folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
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

// One descriptor the main loop waits on for a source, with poll(2)'s event bits.
struct WaitDescriptor {
    int fd = -1;
    short events = 0;
};

// What the main loop waits for before it reads a source again. A source that gives notice of
// change names its descriptors (and a time, on the monotonic clock, by which it wants to be read
// even if none of them fires: a reconnect attempt, an answer that is late, a bus timeout); the
// loop then sleeps until one of them fires. A source that gives no notice is read once per poll
// period, as the window list of a system without change notices must be.
struct SourceWait {
    bool polled = true;
    std::vector<WaitDescriptor> descriptors;
    std::optional<Instant> due;
};

class FrontWindowSource {
  public:
    virtual ~FrontWindowSource() = default;
    // Main thread, once per step. Blocks at most briefly (the adapter bounds its own waits);
    // every problem gives an absent result, never an error. A source that gives notice of change
    // reads (and so clears) whatever made its descriptors ready.
    virtual std::optional<FrontWindow> poll_front_window_meta() = 0;
    // Main thread, after each read: what to wait on before the next one.
    virtual SourceWait wait_for_change() { return {}; }
};

}  // namespace strimlet
