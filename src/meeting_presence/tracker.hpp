// Meeting presence: whether the application and window in front are a meeting, tracked as
// sessions reported at their end and by a heartbeat every 300 seconds while they last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "meeting_presence/meeting_aliases.hpp"
#include "protocol/observations.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {

struct MeetingDetection {
    std::string app_bundle_id;
    std::string app_name;
};

// The detection table; the title matters only for the browser and chat rules. The rules' own
// identifiers are compared exactly and decide first; any other identifier is looked up in
// `aliases` without case, and an application the platform hints is a browser follows the
// browser rule. `app_bundle_id` is always the identifier seen.
// Main thread, from on_poll; never blocks.
std::optional<MeetingDetection> detect_meeting(const FrontAppSnapshot* snapshot,
                                               const std::optional<std::string>& window_title,
                                               MeetingAliases aliases = {});

struct MeetingSession {
    std::string app_bundle_id;
    std::string app_name;
    Instant started_at;
    Instant last_heartbeat_at;
};

class MeetingPresenceTracker {
  public:
    static constexpr std::int64_t kHeartbeatSeconds = 300;

    explicit MeetingPresenceTracker(std::uint64_t poll_interval_ms, MeetingAliases aliases = {})
        : aliases_(aliases), poll_interval_ms_(poll_interval_ms) {}

    // Main thread, once per tick; never blocks. Returns at most one observation.
    std::vector<MeetingPresenceObservation> on_poll(const FrontAppSnapshot* snapshot,
                                                    const std::optional<std::string>& window_title,
                                                    Instant now, bool audio_active,
                                                    const std::string& device_id,
                                                    const std::string& workspace_id,
                                                    const std::optional<std::string>& session_id,
                                                    std::uint8_t consent_tier);

    // The ending observation of the session in progress, cut at `now` because the process
    // stops; none without a session. No session is open afterwards. Main thread; never blocks.
    std::optional<MeetingPresenceObservation> end_session(
        Instant now, bool audio_active, const std::string& device_id,
        const std::string& workspace_id, const std::optional<std::string>& session_id,
        std::uint8_t consent_tier);

    bool in_session() const { return active_session_.has_value(); }

    // Main thread; never blocks. Whether the next on_poll with this front window may write an
    // observation, and so needs the audio flag: a session is open (it ends or beats now, or
    // goes on), or the window is one a session would open for. Anything else is answered
    // without asking the sound server.
    bool needs_audio(const FrontAppSnapshot* snapshot,
                     const std::optional<std::string>& window_title) const;

    // Main thread; never blocks. The wall-clock time from which the open session's next
    // heartbeat is written, so a loop that sleeps until something changes wakes for it; absent
    // without a session.
    std::optional<Instant> next_heartbeat_at() const;

    // Main thread; never blocks. The observation header around one session's data.
    MeetingPresenceObservation build_obs(MeetingPresenceData data, const std::string& device_id,
                                         const std::string& workspace_id,
                                         const std::optional<std::string>& session_id,
                                         std::uint8_t consent_tier) const;

  private:
    MeetingPresenceData session_data(Instant now, bool audio_active, bool is_heartbeat) const;

    std::optional<MeetingSession> active_session_;
    MeetingAliases aliases_;
    std::uint64_t poll_interval_ms_;
};

}  // namespace strimlet
