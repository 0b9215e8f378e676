/*
 * Checks how command-line options, the environment and the home folder turn into a RunConfig.
 * scan_options fills the config and returns the option-like words it did not recognise.
 * read_environment reads through a lookup function, so tests feed it a map instead of the process
 * environment. choose_watch_list combines the scanned paths with the home folder.
 */
#include "main/run_config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "case_names.hpp"

namespace strimlet {
namespace {

// The home used both for "~" expansion and for the default watch folders.
const std::optional<std::string> kHome = "/home/u";

// Discards the list of unknown words; only the resulting config is checked.
RunConfig scan(std::vector<std::string> args) {
    RunConfig c;
    scan_options(args, kHome, c);
    return c;
}

TEST(Options, NoArgumentsKeepEveryDefault) {
    const RunConfig c = scan({});
    EXPECT_FALSE(c.watch_paths.has_value());
    EXPECT_FALSE(c.enable_file_access || c.enable_input_cadence || c.enable_meeting_presence);
    EXPECT_EQ(c.cadence_window_secs, 60u);
}

TEST(Options, WatchPathsAreSplitTrimmedAndExpanded) {
    // A leading "~" becomes the home, and each comma-separated entry is trimmed of blanks.
    EXPECT_EQ(scan({"--watch-paths", "~/code, /srv/data"}).watch_paths,
              (std::vector<std::string>{"/home/u/code", "/srv/data"}));
    // Commas and blanks only: a present, empty list.
    EXPECT_EQ(scan({"--watch-paths", " , ,\t,", "--enable-file-access"}).watch_paths,
              std::vector<std::string>{});
    // The last occurrence wins.
    EXPECT_EQ(scan({"--watch-paths", "/a", "--watch-paths", "/b"}).watch_paths,
              std::vector<std::string>{"/b"});
    // As the last argument it is ignored.
    EXPECT_FALSE(scan({"--enable-file-access", "--watch-paths"}).watch_paths.has_value());
}

// "--watch-paths" takes "--not-looked-at" as its value, so that word is never reported. Scanning
// goes on past unknown words and past "--", which is why the last option still applies.
TEST(Options, WordsThatLookLikeOptionsButAreNoneAreNamed) {
    RunConfig c;
    const std::vector<std::string> unknown =
        scan_options({"--enable-file-acess", "--watch-paths", "--not-looked-at", "ping", "-v", "--",
                      "--help", "--enable-input-cadence"},
                     kHome, c);
    // A value is never examined; plain words, "-v" and a bare "--" are not options.
    EXPECT_EQ(unknown, (std::vector<std::string>{"--enable-file-acess", "--help"}));
    EXPECT_TRUE(c.enable_input_cadence);
    EXPECT_FALSE(c.enable_file_access);
}

// The word after an option that takes a value is always its value, even when it looks like another
// option.
TEST(Options, AValueIsConsumedWithItsOption) {
    const RunConfig c = scan({"--watch-paths", "--enable-file-access"});
    EXPECT_FALSE(c.enable_file_access);
    EXPECT_EQ(c.watch_paths, std::vector<std::string>{"--enable-file-access"});
}

// Arguments, the cadence window expected afterwards, and whether input cadence ends up enabled.
struct WindowCase {
    std::vector<std::string> args;
    std::uint64_t secs;
    bool input_cadence;
};

class CadenceWindow : public ::testing::TestWithParam<WindowCase> {};

// A value of 0 is raised to 1. A value that fails to parse leaves the earlier setting in place,
// either the default 60 or an earlier valid 5. The value 2^64 overflows and is refused. Option
// names are case-sensitive, and repeating a flag is harmless.
TEST_P(CadenceWindow, ParsesOrKeepsThePreviousValue) {
    const RunConfig c = scan(GetParam().args);
    EXPECT_EQ(c.cadence_window_secs, GetParam().secs);
    EXPECT_EQ(c.enable_input_cadence, GetParam().input_cadence);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CadenceWindow,
    ::testing::Values(
        WindowCase{{"--cadence-window-secs", "0"}, 1, false},
        WindowCase{{"--cadence-window-secs", "+30"}, 30, false},
        WindowCase{{"--cadence-window-secs", "-5"}, 60, false},
        WindowCase{{"--cadence-window-secs", "abc", "--enable-input-cadence"}, 60, true},
        WindowCase{{"--cadence-window-secs", "5", "--cadence-window-secs", "x"}, 5, false},
        WindowCase{{"--cadence-window-secs", "18446744073709551616"}, 60, false},
        WindowCase{{"--cadence-window-secs"}, 60, false},
        WindowCase{{"--enable-input-cadence", "--enable-input-cadence"}, 60, true},
        WindowCase{{"--ENABLE-INPUT-CADENCE", "ping"}, 60, false}),
    CaseName{});

// Accepts one optional plus sign and decimal digits, including leading zeros, that fit the target
// type. Blanks, a minus sign, suffixes, hex, exponents and out-of-range values such as 256 for
// uint8_t all give nullopt.
TEST(UnsignedDecimal, AcceptsOnlyPlusAndDigitsThatFit) {
    EXPECT_EQ(parse_unsigned_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_unsigned_decimal<std::uint8_t>("+255"), 255);
    EXPECT_EQ(parse_unsigned_decimal<std::uint8_t>("007"), 7);
    for (const char* bad : {"", "+", "++1", "-1", " 1", "1 ", "1ms", "0x10", "256", "1e3"}) {
        EXPECT_FALSE(parse_unsigned_decimal<std::uint8_t>(bad).has_value()) << bad;
    }
}

// Looks names up in the map and returns nullopt for absent ones, the way an unset variable reads.
RunConfig from_env(std::map<std::string, std::string> vars) {
    RunConfig c;
    read_environment(
        [&](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        },
        c);
    return c;
}

TEST(Environment, DefaultsAndFallbacks) {
    const RunConfig d = from_env({});
    EXPECT_EQ(d.workspace_id, "pilot-local");
    EXPECT_FALSE(d.session_id.has_value());
    EXPECT_EQ(d.poll_ms, 250u);
    EXPECT_EQ(d.consent_tier, 2);

    // An empty workspace id is kept as empty, but an empty session id counts as unset. A poll
    // period of 0 and tier 255 are accepted.
    const RunConfig e = from_env({{"TAVIK_WORKSPACE_ID", ""},
                                  {"TAVIK_SESSION_ID", ""},
                                  {"STRIMLET_POLL_MS", "0"},
                                  {"TAVIK_CONSENT_TIER", "255"}});
    EXPECT_EQ(e.workspace_id, "");
    EXPECT_FALSE(e.session_id.has_value());
    EXPECT_EQ(e.poll_ms, 0u);
    EXPECT_EQ(e.consent_tier, 255);

    // Each value that fails to parse or is out of range falls back to its own default, and the
    // other variables are still read.
    const RunConfig bad = from_env({{"STRIMLET_POLL_MS", "100ms"},
                                    {"TAVIK_CONSENT_TIER", "256"},
                                    {"TAVIK_SESSION_ID", "s-42"}});
    EXPECT_EQ(bad.poll_ms, 250u);
    EXPECT_EQ(bad.consent_tier, 2);
    EXPECT_EQ(bad.session_id, "s-42");
    EXPECT_EQ(from_env({{"TAVIK_CONSENT_TIER", "-1"}, {"STRIMLET_POLL_MS", ""}}).poll_ms, 250u);
}

// Without explicit paths, Documents and Desktop are watched under the home, or as relative names
// when there is no home. An explicit empty list means nothing is watched, not the defaults.
TEST(WatchList, DefaultsToDocumentsAndDesktop) {
    RunConfig c;
    EXPECT_EQ(choose_watch_list(c, kHome),
              (std::vector<std::string>{"/home/u/Documents", "/home/u/Desktop"}));
    EXPECT_EQ(choose_watch_list(c, std::nullopt),
              (std::vector<std::string>{"Documents", "Desktop"}));
    c.watch_paths = std::vector<std::string>{};
    EXPECT_TRUE(choose_watch_list(c, kHome).empty());
}

}  // namespace
}  // namespace strimlet
