// The settings of one run, built once from the command line and the environment. Values that
// do not parse fall back to their defaults silently.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strimlet {

struct RunConfig {
    std::optional<std::vector<std::string>> watch_paths;  // absent and empty differ
    bool enable_file_access = false;
    std::uint64_t cadence_window_secs = 60;
    bool enable_input_cadence = false;
    bool enable_meeting_presence = false;
    std::string workspace_id = "pilot-local";
    std::optional<std::string> session_id;
    std::uint64_t poll_ms = 250;
    std::uint8_t consent_tier = 2;
};

// Looks up an environment variable; absent when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// An optional single plus sign, then one or more ASCII digits, fitting T. No trimming.
template <typename T>
std::optional<T> parse_unsigned_decimal(std::string_view text) {
    static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits a --watch-paths value on commas, trims each piece, expands a leading "~/" and keeps
// the pieces that are not empty, in order.
std::vector<std::string> parse_watch_paths(std::string_view value,
                                           const std::optional<std::string>& home);

// Applies the command-line options (without the program path) to `config`. Returns the
// arguments that look like options ("--" and more) but are none, in order, so a misspelt one
// can be named; they are otherwise ignored like any other unknown argument.
std::vector<std::string> scan_options(const std::vector<std::string>& args,
                                      const std::optional<std::string>& home, RunConfig& config);

// Reads TAVIK_WORKSPACE_ID, TAVIK_SESSION_ID, STRIMLET_POLL_MS and TAVIK_CONSENT_TIER.
void read_environment(const EnvLookup& env, RunConfig& config);

// The folders the file watcher starts with: the option's list when given, even empty, else
// the home directory's Documents and Desktop.
std::vector<std::string> choose_watch_list(const RunConfig& config,
                                           const std::optional<std::string>& home);

}  // namespace strimlet
