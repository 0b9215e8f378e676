// Compiled, never run: CGEventTapCreate called as the event tap adapter calls it, or, with one
// of the macros below, called in a way Apple's headers refuse. The tests expect the refused
// calls to fail against the stand-in layer as well, so such a mistake shows in this build and
// not first on an Apple machine.
#include <CoreGraphics/CoreGraphics.h>

namespace {

CGEventRef hand_on(CGEventTapProxy, CGEventType, CGEventRef event, void*) { return event; }

}  // namespace

CFMachPortRef make_tap() {
#if defined(SWAPPED_LOCATION_AND_PLACEMENT)
    return CGEventTapCreate(kCGHeadInsertEventTap, kCGHIDEventTap, kCGEventTapOptionDefault,
                            CGEventMask{0x400}, &hand_on, nullptr);
#elif defined(BARE_ZERO_OPTIONS)
    return CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, 0, CGEventMask{0x400}, &hand_on,
                            nullptr);
#else
    return CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                            CGEventMask{0x400}, &hand_on, nullptr);
#endif
}
