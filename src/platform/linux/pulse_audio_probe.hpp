// The audio probe on Linux: is any capture source of the PulseAudio server (or PipeWire's, which
// speaks the same protocol) that is not a sink's monitor running? A meeting often records from a
// headset chosen inside the meeting program, not from the default source, and a monitor runs
// whenever something only listens to what is played.
//
// The answer is kept current by a thread of its own that holds one connection to the server and
// subscribes to its change notices on sources and source outputs (a recording that starts, stops
// or is corked changes them). The thread sleeps in poll on the connection until the server says
// something, so nothing wakes while nothing changes, and a probe reads the kept answer without a
// round trip. The connection is never made with autospawn, so the observer can never start a
// sound server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "meeting_presence/audio_probe.hpp"
#include "platform/linux/pulse_library.hpp"

namespace strimlet {

struct PulseProbeTiming {
    // The longest a probe waits for an answer that is being worked out (a connection being made,
    // a change being read); a tick must never stall for 100 ms.
    std::int64_t wait_budget_ms = 50;
    // A connection that stays silent this long, with its handshake unfinished or a request
    // unanswered, is given up: the server does not answer.
    std::int64_t silence_limit_ms = 2000;
    // After a connection is lost or given up, the next attempt waits at least this long.
    std::int64_t reconnect_gap_ms = 3000;
};

// Which kind of object a change notice of the server is about.
enum class PulseFacility { source, source_output, other };

// What the server's capture sources say, kept current by reading the whole list again whenever
// the server notices a change that can start or stop a capture. Bookkeeping only, without a
// library call, so that its decisions can be tested without a server.
class CaptureSourceState {
  public:
    // A connection is ready and its change notices are subscribed: the first list is owed.
    void on_connected();
    // The connection is gone: nothing is known until the next one is ready.
    void on_disconnected();
    // The server noticed a change (an object appeared, changed or went).
    void on_notice(PulseFacility facility);
    // True when a list request should go out now; it then counts as out. At most one is out:
    // changes noticed meanwhile are read by one more request once it is answered.
    bool take_list_request();
    bool list_out() const { return out_; }
    // One source of the list that is out.
    void on_source(bool monitor, bool running);
    // The list ended, or the server refused it: the sources it showed are the answer.
    void on_list_end();
    // The answer reflects every change the server has noticed so far.
    bool current() const { return connected_ && known_ && !owed_ && !out_; }
    // Some capture source that is not a monitor was running at the last answer.
    bool capture_running() const { return connected_ && known_ && running_; }

  private:
    bool connected_ = false;
    bool owed_ = false;
    bool out_ = false;
    bool known_ = false;
    bool running_ = false;
    bool seen_running_ = false;
};

// What the subscription thread tells the probe, and what the probe asks of it.
struct PulseShared {
    std::mutex mutex;
    std::condition_variable changed;
    // Written by the thread.
    bool connecting = false;  // a connection is being made, its answer soon known
    bool ready = false;       // connected and subscribed
    bool current = false;     // no noticed change is still being read
    bool running = false;
    std::optional<Instant> check_sent_at;  // a liveness check is unanswered since then
    int wake_fd = -1;                      // written by the probe to wake the thread
    // Written by the probe.
    bool check_wanted = false;
};

class PulseAudioProbe final : public AudioProbe {
  public:
    // Starts the subscription thread, which loads the library and connects.
    explicit PulseAudioProbe(Clock& monotonic = system_monotonic_clock(),
                             PulseProbeTiming timing = {});
    PulseAudioProbe(const PulseAudioProbe&) = delete;
    PulseAudioProbe& operator=(const PulseAudioProbe&) = delete;

    // Main thread; blocks at most `wait_budget_ms`, and only while a connection is being made or
    // a noticed change is being read. True exactly when one of the server's sources that is not
    // a monitor is running; every failure gives false. A server that stops answering (a hung
    // server sends no notice) is found by a check each probe leaves behind: one unanswered for
    // longer than the wait budget makes the answer false.
    bool probe_audio_active() override;

  private:
    Clock& clock_;
    PulseProbeTiming timing_;
    std::shared_ptr<PulseShared> shared_;
};

}  // namespace strimlet
