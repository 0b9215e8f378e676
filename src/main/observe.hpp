// The observe driver: start-up in its fixed order, then the main loop on the main thread for
// the rest of the process, which sleeps until a change notice, a due time or a stop and then
// runs one step(). Tests drive step() with fakes and a fake clock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "main/lifecycle.hpp"
#include "main/run_config.hpp"
#include "meeting_presence/audio_probe.hpp"
#include "meeting_presence/tracker.hpp"
#include "output/line_writer.hpp"
#include "output/observation_header.hpp"
#include "window_focus/focus_session.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {

class ObserveDriver {
  public:
    // `audio` is used only when meeting presence is on (it may be null otherwise).
    ObserveDriver(const RunConfig& config, HeaderValues header, std::string secret,
                  SharedOutput output, FrontWindowSource& source, AudioProbe* audio, Clock& wall);

    // One tick without its sleep: one clock reading, one snapshot, the meeting hook, the focus
    // step. Returns the first failure, which ends the process.
    Result<void> step();

    // What a stop ends, ended at `now`: the ending line of a meeting in progress, then the
    // closing line of the open focus session. Returns the first failure; nothing after it is
    // written.
    Result<void> finish(Instant now);

    std::uint64_t poll_ms() const { return poll_ms_; }

    // Milliseconds from now (on the driver's wall clock) until the open meeting's next
    // heartbeat, which the loop wakes for; absent while no meeting is open.
    std::optional<std::int64_t> heartbeat_in_ms();

  private:
    Result<void> step_meeting(const std::optional<FrontWindow>& front, Instant now);

    HeaderValues header_;
    std::string secret_;
    std::uint64_t poll_ms_;
    SharedOutput output_;
    FrontWindowSource& source_;
    AudioProbe* audio_;
    Clock& wall_;
    std::optional<MeetingPresenceTracker> tracker_;
    FocusSession focus_;
};

// The body of an observer run, until a stop or a failure. Success is a stop the host asked
// for whose closing lines were all written; any error is fatal (a host that is gone ends the
// run with one). `host` is the parent as the entry saw it at start.
Result<void> run_observe(int argc, char** argv, const HostLink& host);

}  // namespace strimlet
