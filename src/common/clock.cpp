#include "common/clock.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

namespace strimlet {
namespace {

Instant read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

class SystemClock final : public Clock {
  public:
    explicit SystemClock(clockid_t id) : id_(id) {}
    Instant now() override { return read_clock(id_); }

  private:
    clockid_t id_;
};

// One sleep of at most a day, resumed after signals until the whole span has passed.
void sleep_span(std::uint64_t secs, std::uint64_t nanos) {
    timespec want{static_cast<time_t>(secs), static_cast<long>(nanos)};
    timespec left{};
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

constexpr std::uint64_t kChunkSecs = 86400;

}  // namespace

Instant add_millis(Instant t, std::int64_t ms) {
    std::int64_t nanos = t.nsec + (ms % 1000) * 1'000'000;
    t.sec += ms / 1000 + nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        t.sec -= 1;
    }
    t.nsec = nanos;
    return t;
}

std::int64_t millis_between(Instant from, Instant to) {
    // Exact signed difference split into seconds and nanoseconds of the same sign.
    std::int64_t secs = to.sec - from.sec;
    std::int64_t nanos = to.nsec - from.nsec;
    if (secs > 0 && nanos < 0) {
        secs -= 1;
        nanos += 1'000'000'000;
    } else if (secs < 0 && nanos > 0) {
        secs += 1;
        nanos -= 1'000'000'000;
    }
    return secs * 1000 + nanos / 1'000'000;
}

int poll_timeout_millis(Instant now, Instant deadline) {
    if (!(now < deadline)) return 0;
    constexpr std::int64_t kLongest = std::numeric_limits<int>::max();
    // Past this many seconds the wait is the longest one anyway; the nanoseconds below cannot
    // overflow.
    if (deadline.sec - now.sec > kLongest / 1000) return static_cast<int>(kLongest);
    const std::int64_t nanos =
        (deadline.sec - now.sec) * 1'000'000'000 + (deadline.nsec - now.nsec);
    const std::int64_t millis = (nanos + 999'999) / 1'000'000;
    return static_cast<int>(std::min(millis, kLongest));
}

double seconds_after(Instant from, Instant to) {
    if (!(to > from)) return 0.0;
    std::int64_t secs = to.sec - from.sec;
    std::int64_t nanos = to.nsec - from.nsec;
    if (nanos < 0) {
        secs -= 1;
        nanos += 1'000'000'000;
    }
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

Clock& system_wall_clock() {
    static SystemClock clock(CLOCK_REALTIME);
    return clock;
}

// The clock that stands still while the machine sleeps: Apple systems name it
// CLOCK_UPTIME_RAW (their CLOCK_MONOTONIC counts sleep); Linux's CLOCK_MONOTONIC already does.
#ifdef CLOCK_UPTIME_RAW
constexpr clockid_t kSleepStillClock = CLOCK_UPTIME_RAW;
#else
constexpr clockid_t kSleepStillClock = CLOCK_MONOTONIC;
#endif

Clock& system_monotonic_clock() {
    static SystemClock clock(kSleepStillClock);
    return clock;
}

void sleep_for_millis(std::uint64_t ms) {
    std::uint64_t secs = ms / 1000;
    const std::uint64_t nanos = (ms % 1000) * 1'000'000;
    while (secs > kChunkSecs) {
        sleep_span(kChunkSecs, 0);
        secs -= kChunkSecs;
    }
    sleep_span(secs, nanos);
}

void sleep_for_seconds(std::uint64_t secs) {
    while (secs > kChunkSecs) {
        sleep_span(kChunkSecs, 0);
        secs -= kChunkSecs;
    }
    sleep_span(secs, 0);
}

}  // namespace strimlet
