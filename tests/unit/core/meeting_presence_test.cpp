#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "fakes.hpp"
#include "main/observe.hpp"
#include "meeting_presence/meeting_aliases.hpp"
#include "meeting_presence/tracker.hpp"
#include "platform/platform.hpp"

namespace strimlet {
namespace {

using testing::FakeClock;
using testing::MemoryOutput;
using testing::ScriptedWindowSource;
using testing::window;

// ---- detection table ----------------------------------------------------------------------

struct DetectionCase {
    const char* what;
    std::optional<std::string> bundle_id;
    std::optional<std::string> title;
    std::optional<std::string> app_name;  // absent: no meeting
};

class Detection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, FollowsTheTable) {
    const DetectionCase& c = GetParam();
    const FrontWindow front = window(4242, "front-proc", c.bundle_id, c.title);
    const auto detected = detect_meeting(&front.snapshot, front.window_title);
    ASSERT_EQ(detected.has_value(), c.app_name.has_value()) << c.what;
    if (detected) {
        EXPECT_EQ(detected->app_name, *c.app_name) << c.what;
        EXPECT_EQ(detected->app_bundle_id, *c.bundle_id) << c.what;
    }
}

const std::string chrome = "com.google.Chrome";
const std::string slack = "com.slack.Slack";

INSTANTIATE_TEST_SUITE_P(
    MeetingRules, Detection,
    ::testing::Values(
        DetectionCase{"meet link", chrome, "Meet - abc-defg-hij", "Google Meet"},
        DetectionCase{"title in upper case", chrome, "Weekly MEETING notes", "Google Meet"},
        DetectionCase{"word inside a word", chrome, "Berlin meetup", "Google Meet"},
        DetectionCase{"non-ASCII around the word", chrome,
                      "R\xC3\xA9union \xE2\x80\x94 MeEt \xE2\x9C\x93", "Google Meet"},
        DetectionCase{"other tab", chrome, "Inbox", std::nullopt},
        DetectionCase{"no title", chrome, std::nullopt, std::nullopt},
        DetectionCase{"Canary build", "com.google.Chrome.canary", "Meet - abc-defg-hij",
                      std::nullopt},
        DetectionCase{"bundle case differs", "com.google.chrome", "Meet - abc", std::nullopt},
        DetectionCase{"no bundle id", std::nullopt, "Meet - abc", std::nullopt},
        DetectionCase{"huddle", slack, "Huddle with Ana", "Slack"},
        DetectionCase{"huddle in capitals", slack, "#eng - HUDDLE", "Slack"},
        DetectionCase{"channel", slack, "#general", std::nullopt},
        DetectionCase{"slack meet is no huddle", slack, "meet later?", std::nullopt},
        DetectionCase{"zoom with any title", "us.zoom.xos", "Inbox", "front-proc"},
        DetectionCase{"zoom without title", "us.zoom.xos", std::nullopt, "front-proc"},
        DetectionCase{"zoom bundle case differs", "US.ZOOM.XOS", "Zoom Meeting", std::nullopt},
        DetectionCase{"teams classic", "com.microsoft.teams", std::nullopt, "front-proc"},
        DetectionCase{"teams new", "com.microsoft.teams2", "Chat", "front-proc"},
        DetectionCase{"webex", "com.cisco.webexmeetingsapp", std::nullopt, "front-proc"},
        DetectionCase{"editor", "com.microsoft.VSCode", "meeting notes.md", std::nullopt}),
    CaseName{});

// The same rules for the Linux identities of the same applications, through the platform's
// alias table and the desktop database's browser hint.
struct AliasCase {
    const char* what;
    std::optional<std::string> bundle_id;
    std::optional<WorkspaceContext> hint;
    std::optional<std::string> title;
    std::optional<std::string> app_name;  // absent: no meeting
};

class AliasDetection : public ::testing::TestWithParam<AliasCase> {};

TEST_P(AliasDetection, FollowsTheRuleOfTheApplication) {
    const AliasCase& c = GetParam();
    FrontWindow front = window(4242, "front-proc", c.bundle_id, c.title);
    front.snapshot.workspace_hint = c.hint;
    const auto detected =
        detect_meeting(&front.snapshot, front.window_title, platform_meeting_aliases());
    ASSERT_EQ(detected.has_value(), c.app_name.has_value()) << c.what;
    if (detected) {
        EXPECT_EQ(detected->app_name, *c.app_name) << c.what;
        EXPECT_EQ(detected->app_bundle_id, *c.bundle_id) << c.what;
    }
    // Without the table (the Apple build), only the hint can add a meeting.
    const auto bare = detect_meeting(&front.snapshot, front.window_title);
    if (!c.hint && !(c.bundle_id == chrome || c.bundle_id == slack)) {
        EXPECT_FALSE(bare) << c.what;
    }
}

const auto browser = std::optional<WorkspaceContext>(WorkspaceContext::browser);

INSTANTIATE_TEST_SUITE_P(
    LinuxIdentities, AliasDetection,
    ::testing::Values(
        AliasCase{"chromium by its id", "chromium", std::nullopt, "Meet - abc", "Google Meet"},
        AliasCase{"chrome class lowered by KWin", "google-chrome", std::nullopt, "Meet",
                  "Google Meet"},
        AliasCase{"firefox flatpak", "org.mozilla.firefox", std::nullopt, "meet.google.com",
                  "Google Meet"},
        AliasCase{"chrome flatpak id in other case", "COM.GOOGLE.CHROME", std::nullopt, "Meet",
                  "Google Meet"},
        AliasCase{"browser tab without meet", "firefox-esr", std::nullopt, "Inbox", std::nullopt},
        AliasCase{"any WebBrowser entry", "org.example.Browser", browser, "MEET - x",
                  "Google Meet"},
        AliasCase{"WebBrowser entry other page", "org.example.Browser", browser, "News",
                  std::nullopt},
        AliasCase{"unknown id without hint", "org.example.Browser", std::nullopt, "Meet",
                  std::nullopt},
        AliasCase{"slack deb", "slack", std::nullopt, "Huddle with Ana", "Slack"},
        AliasCase{"slack flatpak", "com.slack.Slack", browser, "#eng huddle", "Slack"},
        AliasCase{"slack without huddle", "Slack", std::nullopt, "#general", std::nullopt},
        AliasCase{"zoom deb", "Zoom", std::nullopt, "Zoom Meeting", "front-proc"},
        AliasCase{"zoom flatpak", "us.zoom.Zoom", std::nullopt, std::nullopt, "front-proc"},
        AliasCase{"teams for linux", "teams-for-linux", std::nullopt, "Chat", "front-proc"},
        AliasCase{"teams web app in edge", "msedge-cifhbcnohmdccbgoicgdjpfamggdegmo-Default",
                  browser, "Calendar", "front-proc"},
        AliasCase{"webex", "Webex", std::nullopt, std::nullopt, "front-proc"},
        AliasCase{"own id keeps its exact rule", "com.google.Chrome", std::nullopt, "Inbox",
                  std::nullopt},
        AliasCase{"a terminal is no meeting", "debian-xterm", WorkspaceContext::terminal,
                  "meeting notes", std::nullopt}),
    CaseName{});

TEST(Detection, NoSnapshotIsNoMeeting) {
    EXPECT_FALSE(detect_meeting(nullptr, std::string("Meet - abc")).has_value());
}

// ---- the driver's meeting hook over many ticks ----------------------------------------------

class FakeAudio final : public AudioProbe {
  public:
    bool probe_audio_active() override {
        ++calls;
        return next;
    }
    bool next = false;
    int calls = 0;
};

const FrontWindow zoom =
    window(100, "zoom.us", std::string("us.zoom.xos"), std::string("Zoom Meeting"));
const FrontWindow teams =
    window(200, "MSTeams", std::string("com.microsoft.teams2"), std::string("Chat"));
const FrontWindow terminal =
    window(300, "bash", std::string("org.gnome.Terminal"), std::string("~"));

// A driver with meeting presence on (unless told otherwise), a scripted front window per tick
// and a clock that advances by the poll period before each tick, as the sleep would.
struct MeetingRig {
    explicit MeetingRig(bool meeting_presence = true, Instant start = {1'741'183'620, 123'456'789})
        : clock(start) {
        config.enable_meeting_presence = meeting_presence;
        config.poll_ms = 250;
        config.session_id = "sess-1";
        driver.emplace(config, HeaderValues{"dev-1", "ws-1", config.session_id, 3},
                       std::string(32, 'k'), out.output, source, &audio, clock);
    }

    void tick(std::optional<FrontWindow> front, std::int64_t advance_ms = 250) {
        clock.advance_ms(advance_ms);
        source.push(std::move(front));
        const Result<void> r = driver->step();
        ASSERT_TRUE(r.ok()) << r.error().text;
    }

    std::vector<nlohmann::json> meeting_lines() const {
        std::vector<nlohmann::json> out_lines;
        for (auto& e : out.events()) {
            if (e["payload"]["kind"] == "meeting.presence") out_lines.push_back(e);
        }
        return out_lines;
    }

    RunConfig config;
    MemoryOutput out;
    ScriptedWindowSource source;
    FakeAudio audio;
    FakeClock clock;
    std::optional<ObserveDriver> driver;
};

TEST(MeetingDriver, TwelveMinuteSessionHasTwoHeartbeatsAndOneEnding) {
    MeetingRig rig;
    const int ticks = 12 * 60 * 4;  // twelve minutes at 250 ms
    for (int k = 0; k <= ticks; ++k) {
        // Audio on every other tick: each line must carry the flag of its own tick.
        rig.audio.next = (k % 2 == 0);
        rig.tick(zoom);
    }
    rig.audio.next = false;
    rig.tick(terminal);  // 720.25 s after the opening tick

    const auto lines = rig.meeting_lines();
    ASSERT_EQ(lines.size(), 3u);
    struct Expect {
        bool heartbeat;
        double duration;
        const char* end;
        bool audio;
    };
    const Expect expect[] = {{true, 300.0, "2025-03-05T14:12:00.373Z", true},
                             {true, 600.0, "2025-03-05T14:17:00.373Z", true},
                             {false, 720.25, "2025-03-05T14:19:00.623Z", false}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& data = lines[i]["payload"]["data"];
        EXPECT_EQ(data["is_heartbeat"], expect[i].heartbeat) << i;
        EXPECT_EQ(data["duration_seconds"].get<double>(), expect[i].duration) << i;
        EXPECT_EQ(data["session_end"], expect[i].end) << i;
        EXPECT_EQ(lines[i]["timestamp"], expect[i].end) << i;
        EXPECT_EQ(data["audio_active"], expect[i].audio) << i;
        EXPECT_EQ(data["session_start"], "2025-03-05T14:07:00.373Z") << i;
        EXPECT_EQ(data["app_bundle_id"], "us.zoom.xos") << i;
        EXPECT_EQ(data["app_name"], "zoom.us") << i;
    }
    // The header the driver's run values fill in.
    const auto& payload = lines[0]["payload"];
    EXPECT_EQ(payload["observation_version"], "1.0.0");
    EXPECT_EQ(payload["consent_tier"], 3);
    EXPECT_EQ(payload["consent_revision"], "dc-001-v1");
    EXPECT_EQ(payload["device_id"], "dev-1");
    EXPECT_EQ(payload["workspace_id"], "ws-1");
    EXPECT_EQ(payload["session_id"], "sess-1");
    EXPECT_EQ(payload["sampling"], (nlohmann::json{{"interval_ms", 250}, {"policy", "realtime"}}));
    EXPECT_EQ(lines[0]["resource"], "device/dev-1/workspace/ws-1/capture");
    // One probe per tick, no more.
    EXPECT_EQ(rig.audio.calls, ticks + 2);
}

TEST(MeetingDriver, StraightSwitchEndsTheFirstMeetingOnlyAndNoSnapshotEndsTheSecond) {
    MeetingRig rig;
    rig.tick(zoom);
    rig.tick(zoom);
    rig.audio.next = true;
    rig.tick(teams);  // ends Zoom, opens Teams silently
    auto lines = rig.meeting_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["payload"]["data"]["app_bundle_id"], "us.zoom.xos");
    EXPECT_EQ(lines[0]["payload"]["data"]["is_heartbeat"], false);
    EXPECT_EQ(lines[0]["payload"]["data"]["duration_seconds"].get<double>(), 0.5);
    EXPECT_EQ(lines[0]["payload"]["data"]["audio_active"], true);

    rig.audio.next = false;
    rig.tick(teams);
    rig.tick(std::nullopt);  // nothing in front: the Teams session ends
    rig.tick(std::nullopt);  // and nothing more is written
    lines = rig.meeting_lines();
    ASSERT_EQ(lines.size(), 2u);
    const auto& data = lines[1]["payload"]["data"];
    EXPECT_EQ(data["app_bundle_id"], "com.microsoft.teams2");
    EXPECT_EQ(data["app_name"], "MSTeams");
    EXPECT_EQ(data["is_heartbeat"], false);
    EXPECT_EQ(data["duration_seconds"].get<double>(), 0.5);
    EXPECT_EQ(data["audio_active"], false);
}

TEST(MeetingDriver, OffMeansNoProbeAndNoMeetingLines) {
    MeetingRig rig(/*meeting_presence=*/false);
    rig.tick(zoom);
    rig.tick(terminal);
    EXPECT_EQ(rig.audio.calls, 0);
    EXPECT_TRUE(rig.meeting_lines().empty());
    const auto events = rig.out.events();
    ASSERT_EQ(events.size(), 2u);  // the focus change still flows: closing and opening lines
    for (const auto& e : events) EXPECT_EQ(e["payload"]["kind"], "window.focus");
}

TEST(MeetingDriver, AFailedWriteIsReturned) {
    MeetingRig rig;
    rig.tick(zoom);
    rig.out.sink->fail_with("stdout: Broken pipe");
    rig.source.push(terminal);
    const Result<void> r = rig.driver->step();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "stdout: Broken pipe");
}

// ---- heartbeat timing on the tracker itself ----------------------------------------------------

TEST(MeetingTracker, HeartbeatCountsWholeSecondsFromTheLastHeartbeat) {
    MeetingPresenceTracker tracker(250);
    const FrontWindow meet = window(7, "chrome", chrome, std::string("Meet - abc"));
    const Instant t0{1'741'183'620, 900'000'000};
    const auto at = [&](std::int64_t ms) {
        FakeClock c(t0);
        c.advance_ms(ms);
        return c.now();
    };
    const auto poll = [&](std::int64_t ms) {
        return tracker.on_poll(&meet.snapshot, meet.window_title, at(ms), false, "d", "w",
                               std::nullopt, 2);
    };
    EXPECT_TRUE(poll(0).empty());
    EXPECT_TRUE(poll(299'999).empty());  // 299 whole seconds
    auto first = poll(301'500);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].data.is_heartbeat);
    EXPECT_EQ(first[0].data.duration_seconds, 301.5);
    EXPECT_EQ(first[0].data.app_name, "Google Meet");
    EXPECT_FALSE(first[0].session_id.has_value());
    EXPECT_TRUE(poll(601'000).empty());  // 299.5 s after that heartbeat, 601 s after the start
    auto second = poll(601'500);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].data.duration_seconds, 601.5);
    EXPECT_EQ(second[0].data.session_end, "2025-03-05T14:17:02.400Z");
}

}  // namespace
}  // namespace strimlet
