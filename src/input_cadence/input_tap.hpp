// The input tap: the platform's system-wide view of key presses, mouse button presses and
// pointer movement, handed to the core one event at a time in the event tap's numbering. Where
// the platform shows no single press (a Wayland compositor gives other programs none), the tap
// passes on the compositor's notices that input stopped and came back instead. The core sees
// only this interface; the adapter lives in the platform's folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "input_cadence/accumulator.hpp"

namespace strimlet {

// Where captured events go.
class InputTapSink {
  public:
    virtual ~InputTapSink() = default;
    // Tap thread, once per event in the order they happened; blocks only for the accumulator
    // lock. `location` matters only for movement.
    virtual void on_tap_event(std::uint32_t event_type, TapPoint location) = 0;
    // Tap thread, for a tap that sees only the compositor's idle notices; blocks only for the
    // accumulator lock. Input came back after an idle stretch, or the compositor began watching
    // (it counts idle time from then, as from an input).
    virtual void on_resumed() = 0;
    // Likewise: no input for the last `idle_ms` milliseconds.
    virtual void on_idled(std::uint64_t idle_ms) = 0;
};

struct TapFailure {
    // Said after "[strimlet] input.cadence: ": what failed, the platform's cause, and what the
    // user can check, as a question in parentheses.
    std::string text;
    // Trying again cannot help (nothing names a display to connect to, say).
    bool lasting = false;
};

class InputTap {
  public:
    virtual ~InputTap() = default;
    // Tap thread. Connects and starts capturing; blocks for as long as connecting takes.
    // Returns the failure, if any; the tap is then closed and open may be tried again.
    virtual std::optional<TapFailure> open() = 0;
    // Tap thread, only while open. Waits up to `wait_ms` for input (-1: until input comes or
    // the capture is lost) and hands every event captured by then to `sink`. A failure means the
    // capture was lost and the tap is closed.
    virtual std::optional<TapFailure> pump(InputTapSink& sink, int wait_ms) = 0;
};

}  // namespace strimlet
