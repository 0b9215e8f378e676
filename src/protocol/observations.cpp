#include "protocol/observations.hpp"

namespace strimlet {

const char* to_text(WorkspaceContext context) {
    switch (context) {
        case WorkspaceContext::editor:
            return "editor";
        case WorkspaceContext::terminal:
            return "terminal";
        case WorkspaceContext::browser:
            return "browser";
        case WorkspaceContext::studio:
            return "studio";
        case WorkspaceContext::other:
            return "other";
    }
    return "other";
}

const char* to_text(FileAccessEventType type) {
    switch (type) {
        case FileAccessEventType::open:
            return "open";
        case FileAccessEventType::modify:
            return "modify";
        case FileAccessEventType::delete_:
            return "delete";
        case FileAccessEventType::rename:
            return "rename";
    }
    return "modify";
}

JsonValue observation_to_json(const std::string& observation_version, const std::string& kind,
                              std::uint8_t consent_tier, const std::string& consent_revision,
                              const std::string& device_id, const std::string& workspace_id,
                              const std::optional<std::string>& session_id,
                              const SamplingPolicy& sampling, JsonValue data) {
    JsonObject o;
    o.emplace("observation_version", observation_version);
    o.emplace("kind", kind);
    o.emplace("consent_tier", consent_tier);
    o.emplace("consent_revision", consent_revision);
    o.emplace("device_id", device_id);
    o.emplace("workspace_id", workspace_id);
    if (session_id) o.emplace("session_id", *session_id);
    o.emplace("sampling", to_json_value(sampling));
    o.emplace("data", std::move(data));
    return o;
}

JsonValue to_json_value(const SamplingPolicy& sampling) {
    JsonObject o;
    o.emplace("policy", sampling.policy);
    o.emplace("interval_ms", sampling.interval_ms);
    return o;
}

JsonValue to_json_value(const WindowFocusData& data) {
    JsonObject o;
    if (data.application_bundle_id) o.emplace("application_bundle_id", *data.application_bundle_id);
    o.emplace("process_name_hash", data.process_name_hash);
    o.emplace("focus_started_at", data.focus_started_at);
    if (data.focus_ended_at) o.emplace("focus_ended_at", *data.focus_ended_at);
    if (data.duration_ms) o.emplace("duration_ms", *data.duration_ms);
    if (data.workspace_context) o.emplace("workspace_context", to_text(*data.workspace_context));
    return o;
}

JsonValue to_json_value(const FileAccessData& data) {
    JsonObject o;
    o.emplace("path", data.path);
    o.emplace("repo_id", data.repo_id);
    o.emplace("extension", data.extension);
    o.emplace("event_type", to_text(data.event_type));
    o.emplace("timestamp", data.timestamp);
    o.emplace("in_project", data.in_project);
    return o;
}

void write_json(const FileAccessData& data, std::string& out) {
    // Members in ascending byte order of name, as every object is written.
    out += "{\"event_type\":\"";
    out += to_text(data.event_type);
    out += "\",\"extension\":";
    write_json_string(data.extension, out);
    out += data.in_project ? ",\"in_project\":true,\"path\":" : ",\"in_project\":false,\"path\":";
    write_json_string(data.path, out);
    out += ",\"repo_id\":";
    write_json_string(data.repo_id, out);
    out += ",\"timestamp\":";
    write_json_string(data.timestamp, out);
    out += '}';
}

JsonValue to_json_value(const InputCadenceData& data) {
    JsonObject o;
    o.emplace("window_start", data.window_start);
    o.emplace("window_end", data.window_end);
    o.emplace("keystrokes_per_window", data.keystrokes_per_window);
    o.emplace("mouse_clicks_per_window", data.mouse_clicks_per_window);
    o.emplace("mouse_distance_px", data.mouse_distance_px);
    o.emplace("active_typing_seconds", data.active_typing_seconds);
    o.emplace("idle_seconds", data.idle_seconds);
    return o;
}

JsonValue to_json_value(const MeetingPresenceData& data) {
    JsonObject o;
    o.emplace("app_bundle_id", data.app_bundle_id);
    o.emplace("app_name", data.app_name);
    o.emplace("session_start", data.session_start);
    o.emplace("session_end", data.session_end);
    o.emplace("duration_seconds", data.duration_seconds);
    o.emplace("audio_active", data.audio_active);
    o.emplace("is_heartbeat", data.is_heartbeat);
    return o;
}

}  // namespace strimlet
