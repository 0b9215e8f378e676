// The cadence accumulator: what the tap thread counts for the window in progress, behind one
// lock that the flush thread takes once per window to close the window and start the next.
// Nothing about an event is kept beyond its kind and time: no key code, character, button
// number, or position other than the last one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/clock.hpp"
#include "common/poison_lock.hpp"
#include "protocol/observations.hpp"

namespace strimlet {

// The event tap's own numbering of event types; every platform's tap speaks it.
namespace tap_event {
inline constexpr std::uint32_t kLeftMouseDown = 1;
inline constexpr std::uint32_t kRightMouseDown = 3;
inline constexpr std::uint32_t kMouseMoved = 5;
inline constexpr std::uint32_t kLeftMouseDragged = 6;
inline constexpr std::uint32_t kRightMouseDragged = 7;
inline constexpr std::uint32_t kKeyDown = 10;
inline constexpr std::uint32_t kOtherMouseDown = 25;
inline constexpr std::uint32_t kOtherMouseDragged = 27;
}  // namespace tap_event

// A pointer position in global display coordinates (pixels on X11).
struct TapPoint {
    double x = 0.0;
    double y = 0.0;
};

// Gaps between key presses shorter than this are typing; a gap between activities at least
// this long is a pause, and only pauses count as idle time.
inline constexpr double kPauseSeconds = 2.0;

// What the compositor last said about the user, for taps that see no single press but only the
// compositor's notices that input stopped for kPauseSeconds and that it came back (Wayland).
// Between "came back" and "stopped" the presses followed each other without a pause, so that
// stretch is active as a whole. Unknown for taps that see every press. It outlives the window,
// as the user's state does.
enum class UserPresence { unknown, active, idle };

struct CadenceWindowState {
    Instant window_start_wall;
    Instant window_start_mono;
    std::int64_t keystrokes = 0;
    std::int64_t mouse_clicks = 0;
    double mouse_distance = 0.0;
    double active_typing_seconds = 0.0;
    std::optional<Instant> last_key_at;
    std::optional<TapPoint> last_mouse_location;
    // Idle time is summed as each key or button press happens, so it stays exact however many
    // presses a window holds and needs no list of their times.
    std::optional<Instant> last_activity_at;  // the latest press of this window
    double paused_seconds = 0.0;              // pauses from the window start to that press
    UserPresence presence = UserPresence::unknown;
};

using CadenceAccumulator = PoisonLock<CadenceWindowState>;

// The first window starts at the driver's two clock readings.
std::shared_ptr<CadenceAccumulator> make_cadence_accumulator(Instant wall, Instant mono);

// Counts one event of `event_type` that happened at `at` into `state`. Types that are neither
// movement, click nor key press change nothing.
void count_tap_event(CadenceWindowState& state, std::uint32_t event_type, TapPoint location,
                     Instant at);

// The body of the tap callback. Tap thread, once per event; blocks only for the accumulator
// lock. The event's time is read from `monotonic` before the lock is taken; with a poisoned
// lock the event is dropped.
void tap_dispatch(CadenceAccumulator& accumulator, Clock& monotonic, std::uint32_t event_type,
                  TapPoint location);

// Notes a key or button press at `at`: the gap from the previous press of the window (or from
// its start) is added to the idle sum when it is a pause.
void note_activity(CadenceWindowState& state, Instant at);

// The compositor saw input at `at` after the user had been idle, or began watching at `at` (it
// counts idle time from then, as from an input). From now on the user is active until
// note_idled. When the user was already idle as this window began, the whole stretch from the
// window start to `at` is idle, however short: the pause began in an earlier window.
void note_resumed(CadenceWindowState& state, Instant at);

// The compositor saw no input since `last_input` (its notice's time less its timeout): an active
// stretch ends there, and the user is idle from then on.
void note_idled(CadenceWindowState& state, Instant last_input);

// The compositor's notices stop at `at` (its connection was lost): an active stretch ends there,
// and nothing more is known of the user.
void note_presence_lost(CadenceWindowState& state, Instant at);

// Idle time of the window from its start to `end`: the gaps between the start, the presses in
// the order they were noted, and the end that are at least kPauseSeconds long. A window with no
// press is idle for its whole length. While the compositor says the user is active, the time up
// to `end` is not idle.
double idle_seconds(const CadenceWindowState& state, Instant end);

// Rounds to the nearest whole pixel, halves away from zero; saturates at the 64-bit range and
// gives 0 for a NaN.
std::int64_t round_distance_px(double distance);

// Closes the window at the flush's readings `wall` and `mono` and starts the next at fresh
// readings of the two clocks; the user's presence carries over. Flush thread, with the
// accumulator lock held; never blocks.
InputCadenceData finalize_and_reset(CadenceWindowState& state, Instant wall, Instant mono,
                                    Clock& wall_clock, Clock& monotonic_clock);

}  // namespace strimlet
