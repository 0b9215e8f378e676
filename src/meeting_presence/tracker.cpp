#include "meeting_presence/tracker.hpp"

#include "common/utf8.hpp"
#include "output/observation_header.hpp"
#include "protocol/timestamp.hpp"

namespace strimlet {
namespace {

// Whole seconds from `from` to `to`, truncated toward zero.
std::int64_t whole_seconds_between(Instant from, Instant to) {
    return millis_between(from, to) / 1000;
}

// The rules' own identifiers, compared exactly, case included.
std::optional<MeetingRule> own_rule(std::string_view bundle) {
    if (bundle == "com.google.Chrome") return MeetingRule::browser_meet;
    if (bundle == "com.slack.Slack") return MeetingRule::slack_huddle;
    if (bundle == "us.zoom.xos" || bundle == "com.microsoft.teams" ||
        bundle == "com.microsoft.teams2" || bundle == "com.cisco.webexmeetingsapp") {
        return MeetingRule::meeting_app;
    }
    return std::nullopt;
}

std::optional<MeetingRule> alias_rule(std::string_view bundle, MeetingAliases aliases) {
    if (bundle.empty() || aliases.empty()) return std::nullopt;
    const std::string lowered = lower_for_keyword_match(bundle);
    for (const MeetingAlias& alias : aliases) {
        const bool hit = alias.match == MeetingAlias::Match::equals
                             ? lowered == alias.lowered
                             : lowered.find(alias.lowered) != std::string::npos;
        if (hit) return alias.rule;
    }
    return std::nullopt;
}

}  // namespace

std::optional<MeetingDetection> detect_meeting(const FrontAppSnapshot* snapshot,
                                               const std::optional<std::string>& window_title,
                                               MeetingAliases aliases) {
    if (snapshot == nullptr) return std::nullopt;
    const std::string bundle = snapshot->bundle_id.value_or("");
    std::optional<MeetingRule> rule = own_rule(bundle);
    if (!rule) rule = alias_rule(bundle, aliases);
    if (!rule && snapshot->workspace_hint == WorkspaceContext::browser) {
        rule = MeetingRule::browser_meet;
    }
    if (!rule) return std::nullopt;
    const auto title_contains = [&](std::string_view word) {
        return window_title &&
               lower_for_keyword_match(*window_title).find(word) != std::string::npos;
    };
    switch (*rule) {
        case MeetingRule::browser_meet:
            if (title_contains("meet")) return MeetingDetection{bundle, "Google Meet"};
            return std::nullopt;
        case MeetingRule::slack_huddle:
            if (title_contains("huddle")) return MeetingDetection{bundle, "Slack"};
            return std::nullopt;
        case MeetingRule::meeting_app:
            return MeetingDetection{bundle, snapshot->process_name};
    }
    return std::nullopt;
}

MeetingPresenceData MeetingPresenceTracker::session_data(Instant now, bool audio_active,
                                                         bool is_heartbeat) const {
    const MeetingSession& s = *active_session_;
    MeetingPresenceData data;
    data.app_bundle_id = s.app_bundle_id;
    data.app_name = s.app_name;
    data.session_start = format_timestamp(s.started_at);
    data.session_end = format_timestamp(now);
    data.duration_seconds = static_cast<double>(millis_between(s.started_at, now)) / 1000.0;
    data.audio_active = audio_active;
    data.is_heartbeat = is_heartbeat;
    return data;
}

MeetingPresenceObservation MeetingPresenceTracker::build_obs(
    MeetingPresenceData data, const std::string& device_id, const std::string& workspace_id,
    const std::optional<std::string>& session_id, std::uint8_t consent_tier) const {
    const HeaderValues header{device_id, workspace_id, session_id, consent_tier};
    return header.observation("meeting.presence", "realtime", poll_interval_ms_, std::move(data));
}

std::vector<MeetingPresenceObservation> MeetingPresenceTracker::on_poll(
    const FrontAppSnapshot* snapshot, const std::optional<std::string>& window_title, Instant now,
    bool audio_active, const std::string& device_id, const std::string& workspace_id,
    const std::optional<std::string>& session_id, std::uint8_t consent_tier) {
    std::vector<MeetingPresenceObservation> out;
    if (!active_session_ && snapshot == nullptr) return out;
    const std::optional<MeetingDetection> detected =
        detect_meeting(snapshot, window_title, aliases_);

    if (active_session_ && detected && detected->app_bundle_id == active_session_->app_bundle_id) {
        if (whole_seconds_between(active_session_->last_heartbeat_at, now) >= kHeartbeatSeconds) {
            out.push_back(build_obs(session_data(now, audio_active, true), device_id, workspace_id,
                                    session_id, consent_tier));
            active_session_->last_heartbeat_at = now;
        }
        return out;
    }
    if (active_session_) {
        out.push_back(build_obs(session_data(now, audio_active, false), device_id, workspace_id,
                                session_id, consent_tier));
        active_session_.reset();
    }
    if (detected) {
        active_session_ = MeetingSession{detected->app_bundle_id, detected->app_name, now, now};
    }
    return out;
}

bool MeetingPresenceTracker::needs_audio(const FrontAppSnapshot* snapshot,
                                         const std::optional<std::string>& window_title) const {
    return active_session_.has_value() || detect_meeting(snapshot, window_title, aliases_);
}

std::optional<Instant> MeetingPresenceTracker::next_heartbeat_at() const {
    if (!active_session_) return std::nullopt;
    return Instant{active_session_->last_heartbeat_at.sec + kHeartbeatSeconds,
                   active_session_->last_heartbeat_at.nsec};
}

std::optional<MeetingPresenceObservation> MeetingPresenceTracker::end_session(
    Instant now, bool audio_active, const std::string& device_id, const std::string& workspace_id,
    const std::optional<std::string>& session_id, std::uint8_t consent_tier) {
    if (!active_session_) return std::nullopt;
    MeetingPresenceObservation ending = build_obs(session_data(now, audio_active, false), device_id,
                                                  workspace_id, session_id, consent_tier);
    active_session_.reset();
    return ending;
}

}  // namespace strimlet
