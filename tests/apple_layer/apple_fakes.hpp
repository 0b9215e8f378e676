// Control over the stand-in Apple frameworks: tests build window lists, script property reads,
// queue events for the event tap, drive the FSEvents stream and look at what the adapters
// called. Every function is safe from any thread.
#pragma once

#include <CoreAudio/CoreAudio.h>
#include <CoreGraphics/CoreGraphics.h>
#include <CoreServices/CoreServices.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "window_focus/window_list_walk.hpp"

namespace apple_fake {

// Clears every script and record; live-object counts start again from zero.
void reset();

// ---- CoreFoundation objects, each owned by the caller (one reference) ----
CFNumberRef number(std::int64_t value);
CFNumberRef real_number(double value);
CFStringRef string(const std::string& utf8);
// Keys are compared by their text, as CFDictionary compares strings.
CFDictionaryRef dictionary(const std::vector<std::pair<CFStringRef, CFTypeRef>>& entries);
// Takes over the references it is given.
CFArrayRef array_taking(const std::vector<CFTypeRef>& values);
// Objects made and not yet released.
int live_objects();

// ---- Window list ----
// The next CGWindowListCopyWindowInfo returns `list` (ownership passes to the caller of the
// copy), or null when `list` is null.
void script_window_list(CFArrayRef list);
struct WindowListCall {
    CGWindowListOption option;
    CGWindowID relative_to;
};
std::vector<WindowListCall> window_list_calls();

// ---- Application registry (replaces the Objective-C++ one) ----
void script_application(std::int32_t pid, strimlet::RunningApplication app);

// ---- CoreAudio ----
struct PropertyAnswer {
    OSStatus status;
    UInt32 value;
};
// Answer for reads of (object, selector); reads with no answer fail with status -1.
void script_property(AudioObjectID object, AudioObjectPropertySelector selector,
                     PropertyAnswer answer);
struct PropertyRead {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    UInt32 qualifier_size;
    bool qualifier_null;
    UInt32 size_on_entry;
    UInt32 data_on_entry;
};
std::vector<PropertyRead> property_reads();

// ---- Event tap ----
struct TapCreation {
    CGEventTapLocation location;
    CGEventTapPlacement placement;
    CGEventTapOptions options;
    CGEventMask mask;
};
std::vector<TapCreation> tap_creations();
void refuse_tap(bool refuse);
// The two privacy permissions, both granted after reset(); and how often each was asked about.
void grant_screen_capture(bool granted);
void grant_listen_event(bool granted);
int screen_capture_checks();
int listen_event_checks();
void refuse_run_loop_source(bool refuse);
// Events the system hands to the enabled tap the next time its thread runs its run loop, by
// their number, which may be one CGEventType does not name. A disabled tap receives nothing;
// a disabled notice disables the tap before it is delivered.
void queue_tap_event(std::uint32_t type, CGPoint location = {0, 0});
bool tap_enabled();
int tap_enable_calls();
bool tap_invalidated();
// The system invalidates the tap's port, as when the tap is torn down under the observer.
void invalidate_tap_port();

// ---- FSEvents ----
struct StreamCreation {
    std::vector<std::string> paths;
    FSEventStreamEventId since;
    CFTimeInterval latency;
    FSEventStreamCreateFlags flags;
};
std::vector<StreamCreation> stream_creations();
// Streams started and not yet stopped and released.
int running_streams();
void refuse_stream(bool refuse);
struct Record {
    std::string path;
    FSEventStreamEventFlags flags;
};
// Delivers one batch of records through the running stream's callback, on the stream's own
// run loop thread. False when no stream is running.
bool deliver_records(const std::vector<Record>& records);

}  // namespace apple_fake
