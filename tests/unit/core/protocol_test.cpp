/*
 * Checks the exact bytes the protocol layer writes: numbers, integers, escaped strings, sorted
 * objects, UTC timestamps, envelopes and whole observation lines. Expected texts are compared byte
 * for byte, and where they can be, they are also parsed with nlohmann::json to confirm the output
 * is valid JSON. Number cases run a second time under a comma-decimal locale, so the writer must
 * not depend on the process locale. The last test checks that the line frame, which writes only
 * the data and timestamp per line, produces the same bytes as the full envelope writer followed by
 * a newline.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <nlohmann/json.hpp>

#include "case_names.hpp"
#include "protocol/json.hpp"
#include "protocol/line_frame.hpp"
#include "protocol/observations.hpp"
#include "protocol/timestamp.hpp"

namespace strimlet {
namespace {

// Writes into a fresh string, so each comparison covers the whole text and nothing left over from
// an earlier write.
std::string json_text(const JsonValue& v) {
    std::string out;
    write_json(v, out);
    return out;
}

// One number and the exact text the writer must produce for it.
struct NumberCase {
    double value;
    const char* text;
};

// Lets gtest show the expected text in failure messages instead of the raw struct bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class NumberForms : public ::testing::TestWithParam<NumberCase> {};

// Switches the process to a locale whose decimal separator is a comma for one scope.
class CommaDecimalLocale {
  public:
    // If the locale is not installed system-wide, this points LOCPATH at STRIMLET_TEST_LOCALE_DIR
    // and tries once more. The C++ global locale is set only when the C locale switch worked, so C
    // stdio and iostreams both use the comma together.
    CommaDecimalLocale() {
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
            ::setenv("LOCPATH", STRIMLET_TEST_LOCALE_DIR, 1);
            active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        } else {
            active_ = true;
        }
        if (active_) std::locale::global(std::locale("de_DE.UTF-8"));
    }
    // Restores both the C++ and C locales even if the switch never happened, so later tests always
    // run under the classic locale.
    ~CommaDecimalLocale() {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
    }
    bool active() const { return active_; }

  private:
    bool active_ = false;
};

// Each case is written twice, once under the default locale and once under the comma locale, and
// both must give the same protocol text.
TEST_P(NumberForms, WritesTheProtocolForm) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(json_text(JsonValue(c.value)), c.text);
    {
        CommaDecimalLocale comma;
        // An ASSERT leaving this scope still runs the destructor, so a missing locale cannot leak
        // into later tests.
        ASSERT_TRUE(comma.active()) << "no de_DE.UTF-8 locale; install the locales package";
        char probe[16];
        // Checks that the switch really changed how printf formats numbers, so a locale that
        // silently keeps the dot cannot make the second check pass by accident.
        std::snprintf(probe, sizeof probe, "%.1f", 12.5);
        ASSERT_STREQ(probe, "12,5");  // the locale really writes commas
        EXPECT_EQ(json_text(JsonValue(c.value)), c.text);
    }
    // Every finite number reads back to the same value.
    if (std::isfinite(c.value)) {
        // NaN and the infinities are written as null, which cannot read back as a double, so only
        // finite cases are parsed back.
        EXPECT_EQ(nlohmann::json::parse(c.text).get<double>(), c.value);
    }
}

// Whole values keep a trailing ".0". Values from 0.00001 up to 1e15 are written as plain decimals,
// and anything outside that range uses an exponent: 1e-6 becomes "1e-6" and 1e16 becomes "1e+16".
// The exponent has no leading zeros, and positive exponents carry a plus sign. Digits are the
// shortest that read back exactly, as 0.1 + 0.2 shows. Negative zero keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Doubles, NumberForms,
    ::testing::Values(
        NumberCase{12.0, "12.0"}, NumberCase{0.1, "0.1"}, NumberCase{0.00001, "0.00001"},
        NumberCase{1e-6, "1e-6"}, NumberCase{1.5e-7, "1.5e-7"}, NumberCase{1e16, "1e+16"},
        NumberCase{2.5e16, "2.5e+16"}, NumberCase{0.0, "0.0"}, NumberCase{-0.0, "-0.0"},
        NumberCase{300.25, "300.25"}, NumberCase{3.0, "3.0"}, NumberCase{0.25, "0.25"},
        NumberCase{1234.5, "1234.5"}, NumberCase{1000000000000000.0, "1000000000000000.0"},
        NumberCase{-12.5, "-12.5"}, NumberCase{1e300, "1e+300"}, NumberCase{5e-324, "5e-324"},
        NumberCase{0.1 + 0.2, "0.30000000000000004"},
        NumberCase{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        // Powers of two whose nearest 16 digits read back to the double below: the shortest
        // digits lie one unit higher.
        NumberCase{0x1p-24, "5.960464477539063e-8"}, NumberCase{0x1p89, "6.189700196426902e+26"},
        NumberCase{std::numeric_limits<double>::quiet_NaN(), "null"},
        NumberCase{std::numeric_limits<double>::infinity(), "null"},
        NumberCase{-std::numeric_limits<double>::infinity(), "null"}),
    CaseName{});

// Integers are written without ".0" across the full signed and unsigned 64-bit ranges, and a
// uint8_t is written as a number rather than a character.
TEST(JsonWriter, IntegersAndBooleans) {
    EXPECT_EQ(json_text(JsonValue(std::int64_t{-42})), "-42");
    EXPECT_EQ(json_text(JsonValue(std::numeric_limits<std::int64_t>::min())),
              "-9223372036854775808");
    EXPECT_EQ(json_text(JsonValue(std::numeric_limits<std::uint64_t>::max())),
              "18446744073709551615");
    EXPECT_EQ(json_text(JsonValue(std::uint8_t{255})), "255");
    EXPECT_EQ(json_text(JsonValue(true)), "true");
    EXPECT_EQ(json_text(JsonValue(false)), "false");
}

// Raw input bytes and the complete quoted JSON string expected for them.
struct EscapeCase {
    std::string in;
    std::string out;
};

// PrintToString quotes the input and shows control and high bytes, so generated case names and
// failure messages stay readable.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.in); }

class StringEscapes : public ::testing::TestWithParam<EscapeCase> {};

// Besides the exact bytes, this checks that no raw newline reaches the output, because every
// observation must fit on one line.
TEST_P(StringEscapes, WritesExactEscapes) {
    const EscapeCase& c = GetParam();
    std::string text;
    write_json_string(c.in, text);
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, StringEscapes,
    ::testing::Values(EscapeCase{"quote\"", "\"quote\\\"\""},
                      EscapeCase{"back\\slash", "\"back\\\\slash\""},
                      EscapeCase{"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
                      EscapeCase{std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
                      EscapeCase{"\x7f/", "\"\x7f/\""},
                      EscapeCase{"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
                                 "\"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
                      // Invalid UTF-8 never reaches the output raw.
                      EscapeCase{"a\xFF"
                                 "b",
                                 "\"a\xEF\xBF\xBD"
                                 "b\""},
                      EscapeCase{"\xC3", "\"\xEF\xBF\xBD\""},
                      EscapeCase{"\xE6\x97", "\"\xEF\xBF\xBD\""},
                      EscapeCase{"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}),
    CaseName{});

// Keys come out in byte order whatever the insertion order: uppercase sorts before lowercase, and
// a key sorts before any longer key it is a prefix of ("a" before "ab").
TEST(JsonValue, ObjectsAreWrittenInAscendingByteOrder) {
    JsonObject o;
    o.emplace("sampling", 1);
    o.emplace("kind", 2);
    o.emplace("data", 3);
    o.emplace("ab", 4);
    o.emplace("a", 5);
    o.emplace("\xC3\xA9", 6);  // bytes above 0x7F sort after ASCII
    o.emplace("Z", 7);
    EXPECT_EQ(json_text(JsonValue(std::move(o))),
              "{\"Z\":7,\"a\":5,\"ab\":4,\"data\":3,\"kind\":2,\"sampling\":1,\"\xC3\xA9\":6}");
    // Assigning through operator[] a second time replaces the value, so the object keeps one
    // member holding the last value.
    JsonObject replaced;
    replaced["x"] = 1;
    replaced["x"] = 2;
    EXPECT_EQ(json_text(JsonValue(std::move(replaced))), "{\"x\":2}");
}

// An instant given as whole seconds and nanoseconds, with the UTC text expected for it.
struct TimestampCase {
    Instant at;
    const char* text;
};

class Timestamps : public ::testing::TestWithParam<TimestampCase> {};

// Milliseconds are cut off, not rounded: 6'999'999 ns gives ".006" and 999'999'999 ns gives
// ".999".
TEST_P(Timestamps, AreUtcWithTruncatedMilliseconds) {
    EXPECT_EQ(format_timestamp(GetParam().at), GetParam().text);
}

// A negative seconds value with positive nanoseconds counts forward from that second, so {-1,
// 500'000'000} lands half a second before the epoch. Years past four digits get a fifth digit, and
// year zero is written as "0000".
INSTANTIATE_TEST_SUITE_P(
    Instants, Timestamps,
    ::testing::Values(TimestampCase{{1741183629, 42'000'000}, "2025-03-05T14:07:09.042Z"},
                      TimestampCase{{1735787045, 6'999'999}, "2025-01-02T03:04:05.006Z"},
                      TimestampCase{{1735787045, 0}, "2025-01-02T03:04:05.000Z"},
                      TimestampCase{{1735787045, 999'999'999}, "2025-01-02T03:04:05.999Z"},
                      TimestampCase{{0, 0}, "1970-01-01T00:00:00.000Z"},
                      TimestampCase{{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
                      TimestampCase{{951782400, 0}, "2000-02-29T00:00:00.000Z"},
                      TimestampCase{{253402300799, 0}, "9999-12-31T23:59:59.000Z"},
                      TimestampCase{{253402300800, 1'000'000}, "10000-01-01T00:00:00.001Z"},
                      TimestampCase{{-62135596801, 0}, "0000-12-31T23:59:59.000Z"}),
    CaseName{});

// Envelope members appear in a fixed order with payload last, not in the sorted order JsonObject
// uses. An empty payload is written as {}.
TEST(Envelope, EmptyPayloadLine) {
    const auto env = TavikEventEnvelopeV2::wrap("device/d1/workspace/w1/capture",
                                                "2025-01-02T03:04:05.006Z", JsonObject{});
    std::string line;
    env.write_to(line);
    EXPECT_EQ(line,
              "{\"envelope_version\":\"2.0.0\",\"provider\":\"halvane-sidecar\",\"resource\":"
              "\"device/d1/workspace/w1/capture\",\"event_type\":\"custom\",\"severity\":\"info\","
              "\"timestamp\":\"2025-01-02T03:04:05.006Z\",\"payload\":{}}");
}

// Identifiers are inserted without escaping, so an empty workspace leaves a double slash, and
// slashes or spaces inside an identifier stay as they are.
TEST(Envelope, CaptureResourceInsertsIdentifiersVerbatim) {
    EXPECT_EQ(capture_resource("d1", "w1"), "device/d1/workspace/w1/capture");
    EXPECT_EQ(capture_resource("d1", ""), "device/d1/workspace//capture");
    EXPECT_EQ(capture_resource("d1", "a/b c"), "device/d1/workspace/a/b c/capture");
}

// One device id shared by every observation header and resource in these tests.
const char* kDevice = "dev_5d0c2f9e8a7b4c1d9e3f2a6b7c8d9e0f";

// Fixes consent tier 2, the shared device and the workspace, so each test sets only kind, sampling
// policy, interval and data, then overrides what it needs.
template <typename Data>
Observation<Data> header(const char* kind, const char* policy, std::uint64_t interval, Data data) {
    Observation<Data> o;
    o.kind = kind;
    o.consent_tier = 2;
    o.device_id = kDevice;
    o.workspace_id = "pilot-local";
    o.sampling = SamplingPolicy{policy, interval};
    o.data = std::move(data);
    return o;
}

// The payload's own keys are sorted. Its data object holds the file record, with the event type
// written as its lowercase name.
TEST(Observations, FileAccessLineMatchesTheProtocolExample) {
    FileAccessData data{"docs/notes.md",
                        "3fa1c2d4e5b60718",
                        "md",
                        FileAccessEventType::modify,
                        "2025-03-05T14:07:09.042Z",
                        true};
    // consent_revision and observation_version are not set here yet appear in the expected line,
    // so the observation fills them in itself.
    const auto obs = header("file.access", "fsevents", 250, data);
    auto env =
        obs.to_envelope(capture_resource(kDevice, "pilot-local"), "2025-03-05T14:07:09.042Z");
    ASSERT_TRUE(env.ok());
    std::string line;
    env->write_to(line);
    const std::string expected =
        R"({"envelope_version":"2.0.0","provider":"halvane-sidecar","resource":"device/dev_5d0c2f9e8a7b4c1d9e3f2a6b7c8d9e0f/workspace/pilot-local/capture","event_type":"custom","severity":"info","timestamp":"2025-03-05T14:07:09.042Z","payload":{"consent_revision":"dc-001-v1","consent_tier":2,"data":{"event_type":"modify","extension":"md","in_project":true,"path":"docs/notes.md","repo_id":"3fa1c2d4e5b60718","timestamp":"2025-03-05T14:07:09.042Z"},"device_id":"dev_5d0c2f9e8a7b4c1d9e3f2a6b7c8d9e0f","kind":"file.access","observation_version":"1.0.0","sampling":{"interval_ms":250,"policy":"fsevents"},"workspace_id":"pilot-local"}})";
    EXPECT_EQ(line, expected);
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["payload"]["data"]["path"], "docs/notes.md");
    // An unset session id is left out of the payload entirely rather than written as null.
    EXPECT_FALSE(parsed["payload"].contains("session_id"));
}

// to_json gives the payload alone without the envelope. A set session id is written, and the
// double 30.0 keeps ".0". Comparing parsed trees as well as bytes checks that the expected text is
// itself valid JSON.
TEST(Observations, InputCadencePayloadMatchesTheProtocolExample) {
    InputCadenceData data{
        "2025-03-05T14:07:00.000Z", "2025-03-05T14:08:00.000Z", 84, 6, 1530, 12.5, 30.0};
    auto obs = header("input.cadence", "cadence_window", 60000, data);
    obs.session_id = "s-42";
    auto payload = obs.to_json();
    ASSERT_TRUE(payload.ok());
    const std::string expected =
        R"({"consent_revision":"dc-001-v1","consent_tier":2,"data":{"active_typing_seconds":12.5,"idle_seconds":30.0,"keystrokes_per_window":84,"mouse_clicks_per_window":6,"mouse_distance_px":1530,"window_end":"2025-03-05T14:08:00.000Z","window_start":"2025-03-05T14:07:00.000Z"},"device_id":"dev_5d0c2f9e8a7b4c1d9e3f2a6b7c8d9e0f","kind":"input.cadence","observation_version":"1.0.0","sampling":{"interval_ms":60000,"policy":"cadence_window"},"session_id":"s-42","workspace_id":"pilot-local"})";
    EXPECT_EQ(json_text(*payload), expected);
    EXPECT_EQ(nlohmann::json::parse(expected), nlohmann::json::parse(json_text(*payload)));
}

// Every optional data member that is nullopt is left out, so the line contains no "null" at all.
// Consent tier 255 and interval 0 are still written as numbers.
TEST(Observations, WindowFocusOptionalMembersAreLeftOut) {
    WindowFocusData opening{std::nullopt, std::string(64, 'a'), "2025-03-05T14:07:09.042Z",
                            std::nullopt, std::nullopt,         WorkspaceContext::terminal};
    auto obs = header("window.focus", "realtime", 0, opening);
    obs.consent_tier = 255;
    auto env = TavikEventEnvelopeV2::window_focus("r", "t", std::move(obs));
    ASSERT_TRUE(env.ok());
    std::string line;
    env->write_to(line);
    const auto j = nlohmann::json::parse(line)["payload"];
    EXPECT_EQ(j["consent_tier"], 255);
    EXPECT_EQ(j["sampling"]["interval_ms"], 0);
    EXPECT_FALSE(j["data"].contains("application_bundle_id"));
    EXPECT_FALSE(j["data"].contains("focus_ended_at"));
    EXPECT_FALSE(j["data"].contains("duration_ms"));
    EXPECT_EQ(j["data"]["workspace_context"], "terminal");
    EXPECT_EQ(line.find("null"), std::string::npos);

    // A negative duration and an end earlier than the start are written exactly as given; nothing
    // here checks them against each other.
    WindowFocusData closing{"com.apple.Terminal",
                            std::string(64, 'b'),
                            "2025-03-05T14:07:09.042Z",
                            "2025-03-05T14:07:08.042Z",
                            -1000,
                            WorkspaceContext::other};
    std::string closed;
    write_json(*header("window.focus", "realtime", 250, closing).to_json(), closed);
    EXPECT_NE(
        closed.find(
            R"("data":{"application_bundle_id":"com.apple.Terminal","duration_ms":-1000,"focus_ended_at":"2025-03-05T14:07:08.042Z","focus_started_at":"2025-03-05T14:07:09.042Z","process_name_hash":")"),
        std::string::npos)
        << closed;
}

// A NaN duration becomes null inside data while every other member is still written.
TEST(Observations, MeetingPresenceWritesNullForNonFiniteDuration) {
    MeetingPresenceData data{"us.zoom.xos",
                             "zoom",
                             "2025-03-05T14:07:09.042Z",
                             "2025-03-05T14:12:09.042Z",
                             std::numeric_limits<double>::quiet_NaN(),
                             true,
                             false};
    std::string text;
    write_json(*header("meeting.presence", "realtime", 250, data).to_json(), text);
    EXPECT_NE(
        text.find(
            R"("data":{"app_bundle_id":"us.zoom.xos","app_name":"zoom","audio_active":true,"duration_seconds":null,"is_heartbeat":false,"session_end":"2025-03-05T14:12:09.042Z","session_start":"2025-03-05T14:07:09.042Z"})"),
        std::string::npos)
        << text;
}

// Empty strings are written as "", unlike nullopt members, which are left out.
TEST(Observations, EmptyRepoIdAndExtensionAreWritten) {
    FileAccessData data{"Desktop/notes", "", "", FileAccessEventType::delete_, "t", false};
    std::string text;
    write_json(to_json_value(data), text);
    EXPECT_EQ(
        text,
        R"({"event_type":"delete","extension":"","in_project":false,"path":"Desktop/notes","repo_id":"","timestamp":"t"})");
}

// The frame must give the general writer's bytes whatever the header and data hold, including
// texts that look like the members it splits at and texts that need repair or escapes.
TEST(ObservationLineFrame, WritesTheSameBytesAsTheGeneralWriter) {
    // Records include quotes, backslashes, a newline and an invalid byte, plus texts that imitate
    // the ",\"data\":" and ",\"timestamp\":" members the frame splits at.
    const std::vector<FileAccessData> records{
        {"docs/notes.md", "3fa1c2d4e5b60718", "md", FileAccessEventType::modify, "t1", true},
        {"a \"q\"\\b\n\xff", "", "", FileAccessEventType::rename, "", false},
        {",\"data\":null", ",\"timestamp\":\"\"", "gz", FileAccessEventType::open, "x", true},
        {"", "", "", FileAccessEventType::delete_, "2025-03-05T14:07:09.042Z", false},
    };
    struct HeaderCase {
        std::optional<std::string> session;
        std::string device;
        std::string resource;
    };
    // The third header puts member-like text into the session, device and resource, and ends the
    // resource with a lone lead byte that the writer must replace.
    const std::vector<HeaderCase> headers{
        {std::nullopt, kDevice, capture_resource(kDevice, "pilot-local")},
        {"s-42", kDevice, capture_resource(kDevice, "ws")},
        {",\"data\":null", ",\"timestamp\":\"\"", "r,\"timestamp\":\"\"\xc3"},
    };
    for (const auto& h : headers) {
        auto obs = header("file.access", "fsevents", 250, FileAccessData{});
        obs.session_id = h.session;
        obs.device_id = h.device;
        // One frame per header serves all four records, so only the data and timestamp change from
        // line to line.
        auto frame = ObservationLineFrame::of(obs, h.resource);
        ASSERT_TRUE(frame.ok()) << frame.error().text;
        for (const auto& record : records) {
            obs.data = record;
            auto env = obs.to_envelope(h.resource, "2025-03-05T14:07:09.042Z");
            ASSERT_TRUE(env.ok());
            std::string expected;
            env->write_to(expected);
            // The frame writes a line ending in '\n', while write_to does not, so the newline is
            // added here for the comparison.
            expected += '\n';
            std::string line;
            // The callback writes only the data object into the frame's output; the frame adds the
            // header and timestamp around it.
            frame->append_line(
                "2025-03-05T14:07:09.042Z", [&](std::string& out) { write_json(record, out); },
                line);
            EXPECT_EQ(line, expected);
        }
    }
}

}  // namespace
}  // namespace strimlet
