#include "main/run_config.hpp"

#include <cstdlib>

#include "common/utf8.hpp"
#include "main/identity.hpp"

namespace strimlet {

EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
        return std::string(value);
    };
}

std::vector<std::string> parse_watch_paths(std::string_view value,
                                           const std::optional<std::string>& home) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        const std::string_view piece = value.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::string path = expand_tilde_path(trim_unicode_whitespace(piece), home);
        if (!path.empty()) paths.push_back(std::move(path));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return paths;
}

std::vector<std::string> scan_options(const std::vector<std::string>& args,
                                      const std::optional<std::string>& home, RunConfig& config) {
    std::vector<std::string> unknown;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "--watch-paths") {
            if (has_value) {
                config.watch_paths = parse_watch_paths(args[i + 1], home);
                i += 2;
            } else {
                i += 1;
            }
        } else if (arg == "--cadence-window-secs") {
            if (has_value) {
                if (auto secs = parse_unsigned_decimal<std::uint64_t>(args[i + 1])) {
                    config.cadence_window_secs = *secs == 0 ? 1 : *secs;
                }
                i += 2;
            } else {
                i += 1;
            }
        } else if (arg == "--enable-file-access") {
            config.enable_file_access = true;
            i += 1;
        } else if (arg == "--enable-input-cadence") {
            config.enable_input_cadence = true;
            i += 1;
        } else if (arg == "--enable-meeting-presence") {
            config.enable_meeting_presence = true;
            i += 1;
        } else {
            if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) unknown.push_back(arg);
            i += 1;
        }
    }
    return unknown;
}

void read_environment(const EnvLookup& env, RunConfig& config) {
    if (auto workspace = env("TAVIK_WORKSPACE_ID")) config.workspace_id = *workspace;
    if (auto session = env("TAVIK_SESSION_ID"); session && !session->empty()) {
        config.session_id = *session;
    }
    if (auto poll = env("STRIMLET_POLL_MS")) {
        if (auto ms = parse_unsigned_decimal<std::uint64_t>(*poll)) config.poll_ms = *ms;
    }
    if (auto tier = env("TAVIK_CONSENT_TIER")) {
        if (auto value = parse_unsigned_decimal<std::uint8_t>(*tier)) config.consent_tier = *value;
    }
}

std::vector<std::string> choose_watch_list(const RunConfig& config,
                                           const std::optional<std::string>& home) {
    if (config.watch_paths) return *config.watch_paths;
    return {join_path(home.value_or(""), "Documents"), join_path(home.value_or(""), "Desktop")};
}

}  // namespace strimlet
