// Time as the observer reads it. Written times come from the wall clock; gaps inside a cadence
// window from the monotonic clock that stands still in sleep. Both are injectable so the core
// can be driven by tests without sleeping.
#pragma once

#include <compare>
#include <cstdint>

namespace strimlet {

// Seconds and nanoseconds since the clock's origin; nsec is always in [0, 1e9).
struct Instant {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    friend bool operator==(const Instant&, const Instant&) = default;
    friend auto operator<=>(const Instant&, const Instant&) = default;
};

// `t` moved by `ms` milliseconds (either direction), nanoseconds kept in range.
Instant add_millis(Instant t, std::int64_t ms);

// Whole milliseconds from `from` to `to`, signed, truncated toward zero.
std::int64_t millis_between(Instant from, Instant to);

// A poll(2) timeout: the milliseconds from `now` until `deadline`, rounded up, so the wait never
// ends before the deadline (rounded down, a deadline less than a millisecond away gives a
// timeout of 0, and a loop that polls until the deadline spins through that last
// millisecond); 0 once the deadline has passed, and at most INT_MAX.
int poll_timeout_millis(Instant now, Instant deadline);

// Seconds from `from` to `to` as a double; 0 when `to` is not later than `from`.
double seconds_after(Instant from, Instant to);

class Clock {
  public:
    virtual ~Clock() = default;
    // Any thread; never blocks.
    virtual Instant now() = 0;
};

// The poll(2) timeout until `deadline` on `clock`, read now: see the form above.
inline int poll_timeout_millis(Clock& clock, Instant deadline) {
    return poll_timeout_millis(clock.now(), deadline);
}

// CLOCK_REALTIME.
Clock& system_wall_clock();
// The monotonic clock that stands still while the machine sleeps (CLOCK_MONOTONIC on Linux,
// CLOCK_UPTIME_RAW on Apple systems).
Clock& system_monotonic_clock();

// Sleeps for `ms` milliseconds, for any 64-bit value: a long period is slept in pieces so it can
// never wrap into a short or negative sleep. Interrupted sleeps resume for the time left.
void sleep_for_millis(std::uint64_t ms);
void sleep_for_seconds(std::uint64_t secs);

}  // namespace strimlet
