// The audio probe on Linux: asks the PulseAudio server (or PipeWire's, which speaks the same
// protocol) whether any capture source that is not a sink's monitor is running. A meeting often
// records from a headset chosen inside the meeting program, not from the default source, and a
// monitor runs whenever something only listens to what is played. One connection for the life of
// the process, opened at the first probe and never with autospawn, so the observer can never
// start a sound server; each probe drives the client main loop itself for a bounded time.
#pragma once

#include <cstdint>
#include <optional>

#include "common/clock.hpp"
#include "meeting_presence/audio_probe.hpp"
#include "platform/linux/pulse_library.hpp"

struct pa_context;
struct pa_mainloop;
struct pa_source_info;

namespace strimlet {

struct PulseProbeTiming {
    // The longest one probe drives the main loop; a tick must never stall for 100 ms.
    std::int64_t wait_budget_ms = 50;
    // A connection that stays silent this long, with its handshake unfinished or its queries
    // unanswered, is given up: the server does not answer.
    std::int64_t silence_limit_ms = 2000;
    // After a connection is lost or given up, the next attempt waits at least this long.
    std::int64_t reconnect_gap_ms = 3000;
};

class PulseAudioProbe final : public AudioProbe {
  public:
    // Opens nothing: the connection is made by the first probe.
    explicit PulseAudioProbe(Clock& monotonic = system_monotonic_clock(),
                             PulseProbeTiming timing = {});
    ~PulseAudioProbe() override;
    PulseAudioProbe(const PulseAudioProbe&) = delete;
    PulseAudioProbe& operator=(const PulseAudioProbe&) = delete;

    // Main thread, once per tick; blocks at most `wait_budget_ms`. True exactly when one of the
    // server's sources that is not a monitor is in the running state; every failure gives false.
    bool probe_audio_active() override;

  private:
    struct SourceQuery {
        bool answered = false;
        bool running = false;
    };

    bool library_loaded();
    bool connection_usable(Instant now);
    bool start_connecting(Instant now);
    bool wait_until_ready(Instant started);
    bool capture_source_running(Instant started);
    void note_answer(bool answered, Instant started);
    bool iterate_until(Instant started);
    std::int64_t budget_left_us(Instant started);
    void drop_connection(Instant now);
    void pass_on_library_log();
    static void on_source_info(pa_context* context, const pa_source_info* info, int eol,
                               void* self);

    Clock& clock_;
    PulseProbeTiming timing_;
    const PulseLibrary* pulse_ = nullptr;  // loaded by the first probe
    bool library_reported_ = false;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    Instant connect_started_{};
    std::optional<Instant> dropped_at_;
    std::optional<Instant> unanswered_since_;
    SourceQuery query_;
    PulseLogLines log_lines_;
};

}  // namespace strimlet
