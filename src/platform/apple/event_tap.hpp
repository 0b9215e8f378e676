// The input tap on Apple systems: a CoreGraphics event tap at the head of the HID event
// stream, an active filter that hands every event on unchanged, run on the cadence tap
// thread's own run loop. When the system disables the tap (a slow callback, or user input)
// the tap is enabled again at once, so activity keeps being counted.
#pragma once

#include <CoreGraphics/CoreGraphics.h>

#include "input_cadence/input_tap.hpp"

namespace strimlet {

// Bit n for event type n: left, right and other button downs, movement and drags, key downs.
inline constexpr CGEventMask kCadenceEventMask = 0x0A0004EA;

class CgEventTap final : public InputTap {
  public:
    CgEventTap() = default;
    CgEventTap(const CgEventTap&) = delete;
    CgEventTap& operator=(const CgEventTap&) = delete;
    ~CgEventTap() override { close(); }

    // Tap thread. Creates the tap and its run loop source on this thread's run loop and enables
    // it; never blocks. A refusal is lasting: the thread cannot fix a missing permission. The
    // first tap made says on standard error when the Input Monitoring permission is missing:
    // the tap is made all the same, but no key event reaches it.
    std::optional<TapFailure> open() override;
    // Tap thread. Runs this thread's run loop for up to `wait_ms`, handing events to `sink`.
    std::optional<TapFailure> pump(InputTapSink& sink, int wait_ms) override;

    // The tap callback. Tap thread, inside pump's run loop; never blocks beyond the sink.
    static CGEventRef on_event(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                               void* self);

  private:
    void close();

    CFMachPortRef port_ = nullptr;
    CFRunLoopSourceRef source_ = nullptr;
    CFRunLoopRef loop_ = nullptr;
    InputTapSink* sink_ = nullptr;  // set only while pump runs the loop
    bool listen_access_checked_ = false;
};

}  // namespace strimlet
