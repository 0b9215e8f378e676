// What the main loop sleeps on between two steps. A step reads the front window, so it is worth
// taking only when something may have changed: the window source says so on its descriptors or
// wants a read by a time of its own, the meeting's heartbeat is due, or, for a source that gives
// no notice of change, a poll period has passed since its last read. A stop and the loss of
// standard output's reader wake the loop too, so neither waits for a period.
#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {

// The times the next step may be due by, all read on the monotonic clock except the heartbeat,
// which the meeting tracker counts on the wall clock and so is given as a span from now.
struct LoopTimers {
    Instant now;
    Instant last_read;  // when the source was last read (start-up before the first read)
    std::uint64_t poll_ms = 0;
    std::optional<std::int64_t> heartbeat_in_ms;
};

// When the next step is due on the monotonic clock; absent when only a descriptor can bring it.
std::optional<Instant> next_step_due(const SourceWait& source, const LoopTimers& timers);

// One wait of the loop, as poll(2) takes it: the stop's descriptor first, then standard output
// (asked for no event: poll reports its error and hang-up whatever is asked, and a regular file
// or /dev/null reports neither, so it never wakes the loop), then the source's descriptors.
struct LoopWaitPlan {
    std::vector<pollfd> fds;
    std::optional<Instant> due;
    bool watches_output = false;
};

// `output_fd` is -1 when standard output is not watched.
LoopWaitPlan plan_loop_wait(const SourceWait& source, const LoopTimers& timers, int stop_fd,
                            int output_fd);

// What woke the loop, read from the plan's descriptors after poll(2) returned and the monotonic
// clock read again.
struct LoopWake {
    bool stop = false;          // the stop latch was written
    bool output_gone = false;   // standard output reported an error or a hang-up
    bool step = false;          // the source fired or the step's time has come
    bool source_fired = false;  // one of the source's descriptors was ready
};

// How long a notice from the source is left to settle before the step reads it. One switch is
// a burst of notices (a window manager clears the active window, then names the new one), a
// few milliseconds apart: read at the first, the step would see the moment between two windows
// and end a meeting there, a step early. It also bounds the reads of a window that renames
// itself without pause.
inline constexpr int kSettleMs = 20;

LoopWake read_loop_wake(const LoopWaitPlan& plan, Instant now);

// The poll(2) timeout of a plan, read at `now`: -1 (for ever) without a due time.
int loop_wait_timeout(const LoopWaitPlan& plan, Instant now);

}  // namespace strimlet
