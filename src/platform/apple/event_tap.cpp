#include "platform/apple/event_tap.hpp"

#include "common/thread.hpp"

namespace strimlet {
namespace {

bool is_disabled_notice(CGEventType type) {
    return type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput;
}

bool is_movement(CGEventType type) {
    return type == tap_event::kMouseMoved || type == tap_event::kLeftMouseDragged ||
           type == tap_event::kRightMouseDragged || type == tap_event::kOtherMouseDragged;
}

}  // namespace

std::optional<TapFailure> CgEventTap::open() {
    close();
    port_ = CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                             kCadenceEventMask, &CgEventTap::on_event, this);
    if (port_ == nullptr) {
        return TapFailure{
            "creating the event tap failed (is the accessibility permission missing? Allow this "
            "program under System Settings, Privacy & Security, Accessibility, then start it "
            "again)",
            true};
    }
    source_ = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, port_, 0);
    if (source_ == nullptr) {
        close();
        return TapFailure{
            "creating the run loop source for the event tap failed (start the "
            "observer again; if it keeps failing, restart the session)",
            true};
    }
    loop_ = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop_, source_, kCFRunLoopCommonModes);
    CGEventTapEnable(port_, true);
    // Without Input Monitoring the system still makes the tap but silently keeps key events
    // from it, so keystrokes would read 0 with nothing said. Once: the answer does not change
    // while the program runs.
    if (!listen_access_checked_) {
        listen_access_checked_ = true;
        if (!CGPreflightListenEventAccess()) {
            write_diagnostic(
                "[strimlet] input.cadence: the Input Monitoring permission is missing, so key "
                "presses do not reach the event tap and keystrokes read 0 (allow this program "
                "under System Settings, Privacy & Security, Input Monitoring, then start it "
                "again)\n");
        }
    }
    return std::nullopt;
}

std::optional<TapFailure> CgEventTap::pump(InputTapSink& sink, int wait_ms) {
    sink_ = &sink;
    const CFRunLoopRunResult result = CFRunLoopRunInMode(
        kCFRunLoopDefaultMode, static_cast<CFTimeInterval>(wait_ms) / 1000.0, false);
    sink_ = nullptr;
    // A loop with nothing left to run means the system invalidated the tap's port: without
    // this, every turn would return at once and spin.
    if (result == kCFRunLoopRunFinished) {
        close();
        return TapFailure{"the system stopped the event tap (it is opened again shortly)", false};
    }
    return std::nullopt;
}

CGEventRef CgEventTap::on_event(CGEventTapProxy, CGEventType type, CGEventRef event, void* self) {
    auto* tap = static_cast<CgEventTap*>(self);
    // The system stops delivering after a slow callback or on user input; enabling the tap
    // again is all it takes, and the notice itself is no activity.
    if (is_disabled_notice(type)) {
        if (tap->port_ != nullptr) CGEventTapEnable(tap->port_, true);
        return event;
    }
    if (tap->sink_ != nullptr) {
        TapPoint location;
        if (is_movement(type) && event != nullptr) {
            const CGPoint point = CGEventGetLocation(event);
            location = TapPoint{point.x, point.y};
        }
        tap->sink_->on_tap_event(type, location);
    }
    return event;
}

void CgEventTap::close() {
    if (source_ != nullptr) {
        if (loop_ != nullptr) CFRunLoopRemoveSource(loop_, source_, kCFRunLoopCommonModes);
        CFRelease(source_);
        source_ = nullptr;
    }
    loop_ = nullptr;
    if (port_ != nullptr) {
        CFMachPortInvalidate(port_);
        CFRelease(port_);
        port_ = nullptr;
    }
}

}  // namespace strimlet
