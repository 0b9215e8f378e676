// The four observation records, their shared header, and their conversion to JSON values and
// envelopes. Records are plain aggregates: producers fill them field by field, and the JSON
// value puts the members in written order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json.hpp"

namespace strimlet {

inline constexpr const char* kObservationVersion = "1.0.0";
inline constexpr const char* kConsentRevision = "dc-001-v1";

enum class WorkspaceContext { editor, terminal, browser, studio, other };
enum class FileAccessEventType { open, modify, delete_, rename };

const char* to_text(WorkspaceContext context);
const char* to_text(FileAccessEventType type);

struct SamplingPolicy {
    std::string policy;
    std::uint64_t interval_ms = 0;
};

struct WindowFocusData {
    std::optional<std::string> application_bundle_id;
    std::string process_name_hash;
    std::string focus_started_at;
    std::optional<std::string> focus_ended_at;
    std::optional<std::int64_t> duration_ms;
    std::optional<WorkspaceContext> workspace_context;
};

struct FileAccessData {
    std::string path;
    std::string repo_id;
    std::string extension;
    FileAccessEventType event_type = FileAccessEventType::open;
    std::string timestamp;
    bool in_project = false;
};

struct InputCadenceData {
    std::string window_start;
    std::string window_end;
    std::int64_t keystrokes_per_window = 0;
    std::int64_t mouse_clicks_per_window = 0;
    std::int64_t mouse_distance_px = 0;
    double active_typing_seconds = 0.0;
    double idle_seconds = 0.0;
};

struct MeetingPresenceData {
    std::string app_bundle_id;
    std::string app_name;
    std::string session_start;
    std::string session_end;
    double duration_seconds = 0.0;
    bool audio_active = false;
    bool is_heartbeat = false;
};

JsonValue to_json_value(const SamplingPolicy& sampling);
JsonValue to_json_value(const WindowFocusData& data);
JsonValue to_json_value(const FileAccessData& data);
// The same object as to_json_value gives, written straight to text without building the value:
// the file access data record is the one written at a high rate.
void write_json(const FileAccessData& data, std::string& out);
JsonValue to_json_value(const InputCadenceData& data);
JsonValue to_json_value(const MeetingPresenceData& data);

JsonValue observation_to_json(const std::string& observation_version, const std::string& kind,
                              std::uint8_t consent_tier, const std::string& consent_revision,
                              const std::string& device_id, const std::string& workspace_id,
                              const std::optional<std::string>& session_id,
                              const SamplingPolicy& sampling, JsonValue data);

// The observation header shared by all four kinds, around the kind's own data record.
template <typename Data>
struct Observation {
    std::string observation_version = kObservationVersion;
    std::string kind;
    std::uint8_t consent_tier = 0;
    std::string consent_revision = kConsentRevision;
    std::string device_id;
    std::string workspace_id;
    std::optional<std::string> session_id;
    SamplingPolicy sampling;
    Data data;

    Result<JsonValue> to_json() const {
        return observation_to_json(observation_version, kind, consent_tier, consent_revision,
                                   device_id, workspace_id, session_id, sampling,
                                   to_json_value(data));
    }

    // Reads the record; the caller keeps it.
    Result<TavikEventEnvelopeV2> to_envelope(std::string resource, std::string timestamp) const {
        auto payload = to_json();
        if (!payload) return payload.error();
        return TavikEventEnvelopeV2::wrap(std::move(resource), std::move(timestamp),
                                          std::move(payload).value());
    }
};

using WindowFocusObservation = Observation<WindowFocusData>;
using FileAccessObservation = Observation<FileAccessData>;
using InputCadenceObservation = Observation<InputCadenceData>;
using MeetingPresenceObservation = Observation<MeetingPresenceData>;

}  // namespace strimlet
