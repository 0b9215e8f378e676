// Stand-in for the CoreGraphics umbrella header on machines without the Apple SDK: the window
// list and event tap declarations the Apple adapters use, from Apple's public documentation.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

typedef double CGFloat;
struct CGPoint {
    CGFloat x;
    CGFloat y;
};
typedef struct CGPoint CGPoint;

typedef UInt32 CGWindowID;
typedef UInt32 CGWindowListOption;
enum {
    kCGWindowListOptionOnScreenOnly = 1 << 0,
    kCGWindowListExcludeDesktopElements = 1 << 4
};
enum { kCGNullWindowID = 0 };

extern const CFStringRef kCGWindowLayer;
extern const CFStringRef kCGWindowOwnerPID;
extern const CFStringRef kCGWindowName;

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relativeToWindow);

typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventTapProxy* CGEventTapProxy;
typedef UInt32 CGEventType;
typedef UInt64 CGEventMask;
typedef UInt32 CGEventTapLocation;
typedef UInt32 CGEventTapPlacement;
typedef UInt32 CGEventTapOptions;
enum { kCGHIDEventTap = 0 };
enum { kCGHeadInsertEventTap = 0 };
enum { kCGEventTapOptionDefault = 0 };
enum { kCGEventTapDisabledByTimeout = 0xFFFFFFFE, kCGEventTapDisabledByUserInput = 0xFFFFFFFF };

typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type,
                                         CGEventRef event, void* userInfo);

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo);
void CGEventTapEnable(CFMachPortRef tap, bool enable);
CGPoint CGEventGetLocation(CGEventRef event);

// Privacy permissions (macOS 10.15 and later): whether this process may read other
// applications' window names (Screen Recording) and receive key events through a tap (Input
// Monitoring). Neither asks the user.
bool CGPreflightScreenCaptureAccess(void);
bool CGPreflightListenEventAccess(void);

}  // extern "C"
