// How an observer run ends when nothing failed: the host asks it to stop (SIGTERM, SIGINT or
// SIGHUP), or the host is gone. Either way the main thread writes what the stop ends (the open
// focus session, the meeting in progress, the cadence window so far) and the process exits.
// Signals are taken on one thread of their own with sigwait; no handler runs inside another
// thread's locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace strimlet {

struct StopRequest {
    enum class Cause {
        signal,     // the host (or the user) sent a stop signal
        host_gone,  // the parent process ended or standard output lost its reader
    };
    Cause cause = Cause::signal;
    int signal_number = 0;  // with Cause::signal
    const char* why = "";   // with Cause::host_gone: how we know, for the fatal line
};

inline constexpr const char* kParentEnded = "its process ended";
inline constexpr const char* kNoReader = "standard output has no reader any more";

// Sent by the kernel when the parent ends; an ordinary stop signal could not be told apart
// from a host that asks for a stop.
int host_gone_signal();

// How long a stop may take to write its closing lines before the process ends without them
// (a host that sent the signal and stopped reading would otherwise keep it for ever).
inline constexpr std::chrono::seconds kStopGrace{5};
// Within the grace: until when a change still waiting for Git is asked at a stop (after that
// it is written as in no working tree), and until when the stop waits for the file changes
// to be written before it writes its own closing lines after them.
inline constexpr std::chrono::milliseconds kStopGitWait{3000};
inline constexpr std::chrono::milliseconds kStopFileWait{4000};

// The closing fatal line of a stop that could not write everything it owed.
std::string unwritten_changes_text(std::size_t changes);

// The one place a stop is asked for and waited on. Any thread may ask; the first request
// counts.
class StopLatch {
  public:
    // Opens the pipe that makes a request readable to poll(2).
    StopLatch();
    ~StopLatch();
    StopLatch(const StopLatch&) = delete;
    StopLatch& operator=(const StopLatch&) = delete;

    // Any thread; never blocks for long.
    void request(StopRequest request);
    // Any thread; never blocks for long.
    std::optional<StopRequest> requested();
    // Main thread: a descriptor that turns readable at the first request and stays so, for a
    // loop that sleeps in poll(2) on other descriptors too; an error when the pipe behind it
    // could not be opened.
    Result<int> wake_descriptor() const;

    // Main thread, at start-up: how many file changes a stop would lose now, for the fatal line
    // of a stop that runs out of its grace.
    void count_unwritten_with(std::function<std::size_t()> count);
    // Any thread; calls the counter outside the latch's lock.
    std::size_t unwritten();

  private:
    std::mutex mutex_;
    std::function<std::size_t()> count_unwritten_;
    std::optional<StopRequest> request_;
    int wake_read_ = -1;
    int wake_write_ = -1;
    int wake_error_ = 0;  // errno of the pipe that could not be opened
};

// The parent as seen at start, before anything could have re-parented us.
struct HostLink {
    pid_t parent = 0;
    bool gone_at_start = false;  // the parent ended before the kernel was asked to tell us
};

// The entry, once, before any thread: a known signal state whatever the host left (SIGPIPE
// ignored, SIGCHLD at its default so children can be reaped, the stop signals blocked for the
// signal thread and nothing else blocked), inherited descriptors marked close-on-exec, and the
// kernel asked to signal the parent's end.
HostLink take_known_start_state();

// Starts the signal thread: it turns the stop signals into a request on `latch`, ignores the
// parent-exit signal while the parent is still the one of `host` (a thread of the host ended,
// not the host), and ends the process itself when a stop has not finished within kStopGrace.
void spawn_signal_thread(std::shared_ptr<StopLatch> latch, HostLink host);

}  // namespace strimlet
