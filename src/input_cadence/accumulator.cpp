#include "input_cadence/accumulator.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "protocol/timestamp.hpp"

namespace strimlet {
namespace {

bool is_movement(std::uint32_t type) {
    return type == tap_event::kMouseMoved || type == tap_event::kLeftMouseDragged ||
           type == tap_event::kRightMouseDragged || type == tap_event::kOtherMouseDragged;
}

bool is_click(std::uint32_t type) {
    return type == tap_event::kLeftMouseDown || type == tap_event::kRightMouseDown ||
           type == tap_event::kOtherMouseDown;
}

void count_movement(CadenceWindowState& state, TapPoint to) {
    if (state.last_mouse_location) {
        const double dx = to.x - state.last_mouse_location->x;
        const double dy = to.y - state.last_mouse_location->y;
        state.mouse_distance += std::sqrt(dx * dx + dy * dy);
    }
    state.last_mouse_location = to;
}

void count_key_press(CadenceWindowState& state, Instant at) {
    state.keystrokes += 1;
    if (state.last_key_at) {
        const double gap = seconds_after(*state.last_key_at, at);
        if (gap < kPauseSeconds) state.active_typing_seconds += gap;
    }
    state.last_key_at = at;
    note_activity(state, at);
}

// A gap counts as idle only when it is a pause; summing every gap would make idle time equal
// to the window's length whatever the user did.
double pause_part(Instant from, Instant to) {
    const double gap = seconds_after(from, to);
    return gap >= kPauseSeconds ? gap : 0.0;
}

}  // namespace

std::shared_ptr<CadenceAccumulator> make_cadence_accumulator(Instant wall, Instant mono) {
    CadenceWindowState state;
    state.window_start_wall = wall;
    state.window_start_mono = mono;
    return std::make_shared<CadenceAccumulator>(std::move(state));
}

void count_tap_event(CadenceWindowState& state, std::uint32_t event_type, TapPoint location,
                     Instant at) {
    if (is_movement(event_type)) {
        count_movement(state, location);
    } else if (is_click(event_type)) {
        state.mouse_clicks += 1;
        note_activity(state, at);
    } else if (event_type == tap_event::kKeyDown) {
        count_key_press(state, at);
    }
}

void tap_dispatch(CadenceAccumulator& accumulator, Clock& monotonic, std::uint32_t event_type,
                  TapPoint location) {
    const Instant at = monotonic.now();
    auto guard = accumulator.lock();
    if (guard.poisoned()) return;
    count_tap_event(*guard, event_type, location, at);
}

void note_activity(CadenceWindowState& state, Instant at) {
    state.paused_seconds +=
        pause_part(state.last_activity_at.value_or(state.window_start_mono), at);
    state.last_activity_at = at;
}

namespace {

// Inside an active stretch every moment up to `at` was activity: the latest activity moves there
// and no pause is added. A stretch that went on from an earlier window without reaching into
// this one leaves the window without activity.
void extend_activity(CadenceWindowState& state, Instant at) {
    const Instant from = state.last_activity_at.value_or(state.window_start_mono);
    if (at > from) state.last_activity_at = at;
}

}  // namespace

void note_resumed(CadenceWindowState& state, Instant at) {
    if (state.presence == UserPresence::active) {
        extend_activity(state, at);
    } else if (state.presence == UserPresence::idle && !state.last_activity_at) {
        state.paused_seconds += seconds_after(state.window_start_mono, at);
        state.last_activity_at = at;
    } else {
        note_activity(state, at);
    }
    state.presence = UserPresence::active;
}

void note_idled(CadenceWindowState& state, Instant last_input) {
    if (state.presence == UserPresence::active) extend_activity(state, last_input);
    state.presence = UserPresence::idle;
}

void note_presence_lost(CadenceWindowState& state, Instant at) {
    if (state.presence == UserPresence::active) extend_activity(state, at);
    state.presence = UserPresence::unknown;
}

double idle_seconds(const CadenceWindowState& state, Instant end) {
    if (!(end > state.window_start_mono)) return 0.0;
    if (state.presence == UserPresence::active) return state.paused_seconds;
    if (!state.last_activity_at) return seconds_after(state.window_start_mono, end);
    return state.paused_seconds + pause_part(*state.last_activity_at, end);
}

std::int64_t round_distance_px(double distance) {
    if (std::isnan(distance)) return 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit, and every value
    // below it that has a fraction is far below it.
    constexpr double kLimit = 9223372036854775808.0;
    if (distance >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (distance <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    // Halves away from zero, as std::round does, without a call into the maths library: the
    // cast truncates, and the fraction left over is exact.
    std::int64_t whole = static_cast<std::int64_t>(distance);
    const double fraction = distance - static_cast<double>(whole);
    if (fraction >= 0.5) ++whole;
    if (fraction <= -0.5) --whole;
    return whole;
}

InputCadenceData finalize_and_reset(CadenceWindowState& state, Instant wall, Instant mono,
                                    Clock& wall_clock, Clock& monotonic_clock) {
    InputCadenceData data;
    data.window_start = format_timestamp(state.window_start_wall);
    data.window_end = format_timestamp(wall);
    data.idle_seconds = idle_seconds(state, mono);
    data.keystrokes_per_window = state.keystrokes;
    data.mouse_clicks_per_window = state.mouse_clicks;
    data.active_typing_seconds = state.active_typing_seconds;
    data.mouse_distance_px = round_distance_px(state.mouse_distance);

    CadenceWindowState next;
    next.window_start_wall = wall_clock.now();
    next.window_start_mono = monotonic_clock.now();
    next.presence = state.presence;
    state = std::move(next);
    return data;
}

}  // namespace strimlet
