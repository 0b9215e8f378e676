#include "main/loop_wait.hpp"

#include <algorithm>

namespace strimlet {
namespace {

// A period longer than this (about 31 years) is waited as this: a deadline that far needs no
// more precision, and it keeps the sum of an instant and a period from overflowing.
constexpr std::uint64_t kLongestPeriodMs = 1'000'000'000'000;

std::optional<Instant> earlier(std::optional<Instant> a, std::optional<Instant> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

std::optional<Instant> next_step_due(const SourceWait& source, const LoopTimers& timers) {
    std::optional<Instant> due = source.due;
    if (source.polled) {
        const auto period = static_cast<std::int64_t>(std::min(timers.poll_ms, kLongestPeriodMs));
        due = earlier(due, add_millis(timers.last_read, period));
    }
    if (timers.heartbeat_in_ms) {
        // A heartbeat already due is due now, not in the past: the wait never goes negative.
        const std::int64_t in_ms = std::clamp<std::int64_t>(
            *timers.heartbeat_in_ms, 0, static_cast<std::int64_t>(kLongestPeriodMs));
        due = earlier(due, add_millis(timers.now, in_ms));
    }
    return due;
}

LoopWaitPlan plan_loop_wait(const SourceWait& source, const LoopTimers& timers, int stop_fd,
                            int output_fd) {
    LoopWaitPlan plan;
    plan.due = next_step_due(source, timers);
    plan.fds.push_back(pollfd{stop_fd, POLLIN, 0});
    // Always in the same place, so a source's descriptors start at index 2; -1 is skipped by poll.
    plan.fds.push_back(pollfd{output_fd, 0, 0});
    plan.watches_output = output_fd >= 0;
    for (const WaitDescriptor& d : source.descriptors) {
        if (d.fd >= 0) plan.fds.push_back(pollfd{d.fd, d.events, 0});
    }
    return plan;
}

LoopWake read_loop_wake(const LoopWaitPlan& plan, Instant now) {
    LoopWake wake;
    wake.stop = plan.fds[0].revents != 0;
    wake.output_gone = plan.watches_output && (plan.fds[1].revents & (POLLERR | POLLHUP)) != 0;
    for (std::size_t i = 2; i < plan.fds.size(); ++i) {
        if (plan.fds[i].revents != 0) wake.step = wake.source_fired = true;
    }
    if (plan.due && !(now < *plan.due)) wake.step = true;
    return wake;
}

int loop_wait_timeout(const LoopWaitPlan& plan, Instant now) {
    if (!plan.due) return -1;
    return poll_timeout_millis(now, *plan.due);
}

}  // namespace strimlet
