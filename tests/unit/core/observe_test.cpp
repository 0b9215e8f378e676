#include "main/observe.hpp"

#include <gtest/gtest.h>

#include "case_names.hpp"
#include "common/crypto.hpp"
#include "fakes.hpp"
#include "protocol/timestamp.hpp"

namespace strimlet {
namespace {

using testing::window;

class NoAudio final : public AudioProbe {
  public:
    bool probe_audio_active() override {
        ++calls;
        return active;
    }
    int calls = 0;
    bool active = false;
};

class Driver : public ::testing::Test {
  protected:
    Driver() { config.poll_ms = 250; }

    ObserveDriver& driver() {
        if (!driver_) {
            driver_.emplace(
                config,
                HeaderValues{"dev_1", config.workspace_id, config.session_id, config.consent_tier},
                "secret", out.output, source, &audio, clock);
        }
        return *driver_;
    }
    // One tick: the clock moves by `ms`, then the driver steps with the next scripted window.
    void tick(std::optional<FrontWindow> w, std::int64_t ms = 250) {
        source.push(std::move(w));
        clock.advance_ms(ms);
        ASSERT_TRUE(driver().step().ok());
    }
    std::string hash(const std::string& name) { return hex_lower(hmac_sha256("secret", name)); }

    RunConfig config;
    testing::MemoryOutput out;
    testing::ScriptedWindowSource source;
    testing::FakeClock clock{{1'741'183'620, 0}};
    NoAudio audio;
    std::optional<ObserveDriver> driver_;
};

TEST_F(Driver, FirstWindowIsSilentAndASwitchWritesCloseThenOpen) {
    tick(window(100, "Terminal", "com.apple.Terminal"));
    EXPECT_TRUE(out.sink->lines().empty());
    tick(window(100, "Terminal", "com.apple.Terminal", "another window"));
    tick(std::nullopt, 1000);  // no front window: the session stays open across the gap
    tick(window(200, "chrome", "com.google.Chrome"), 250);
    const auto events = out.events();
    ASSERT_EQ(events.size(), 2u);
    const auto& close = events[0]["payload"];
    const auto& open = events[1]["payload"];
    EXPECT_EQ(close["kind"], "window.focus");
    EXPECT_EQ(close["data"]["application_bundle_id"], "com.apple.Terminal");
    EXPECT_EQ(close["data"]["process_name_hash"], hash("Terminal"));
    EXPECT_EQ(close["data"]["workspace_context"], "terminal");
    EXPECT_EQ(close["data"]["focus_started_at"], "2025-03-05T14:07:00.250Z");
    EXPECT_EQ(close["data"]["focus_ended_at"], "2025-03-05T14:07:01.750Z");
    EXPECT_EQ(close["data"]["duration_ms"], 1500);
    EXPECT_EQ(open["data"]["focus_started_at"], close["data"]["focus_ended_at"]);
    EXPECT_FALSE(open["data"].contains("focus_ended_at"));
    EXPECT_FALSE(open["data"].contains("duration_ms"));
    EXPECT_EQ(open["data"]["workspace_context"], "browser");
    EXPECT_EQ(open["data"]["process_name_hash"], hash("chrome"));
    for (const auto& e : events) {
        EXPECT_EQ(e["timestamp"], "2025-03-05T14:07:01.750Z");
        EXPECT_EQ(e["resource"], "device/dev_1/workspace/pilot-local/capture");
        EXPECT_EQ(e["payload"]["sampling"]["policy"], "realtime");
        EXPECT_EQ(e["payload"]["sampling"]["interval_ms"], 250);
        EXPECT_EQ(e["payload"]["consent_revision"], "dc-001-v1");
        EXPECT_FALSE(e["payload"].contains("session_id"));
    }
    EXPECT_EQ(audio.calls, 0);  // meeting presence is off: no probe at all
}

struct FocusCase {
    FrontAppSnapshot first, second;
    bool is_new_focus;
};

class FocusIdentity : public ::testing::TestWithParam<FocusCase> {};

TEST_P(FocusIdentity, PidAndBundleDecide) {
    EXPECT_EQ(!same_focus(GetParam().first, GetParam().second), GetParam().is_new_focus);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, FocusIdentity,
    ::testing::Values(
        FocusCase{{"a", "x.y", 5}, {"b", "x.y", 5}, false},
        FocusCase{{"a", "x.y", 5}, {"a", "x.y", 6}, true},
        FocusCase{{"a", "x.y", 5}, {"a", "x.z", 5}, true},
        FocusCase{{"a", std::nullopt, 5}, {"a", "x.y", 5}, true},
        FocusCase{{"a", std::nullopt, 5}, {"b", std::nullopt, 5}, false},
        FocusCase{{"a", "X.y", 5}, {"a", "x.y", 5}, true},
        // A compositor that names no process: the application id decides alone.
        FocusCase{{"unknown", "x.y", std::nullopt}, {"unknown", "x.y", std::nullopt}, false},
        FocusCase{{"unknown", "x.y", std::nullopt}, {"unknown", "x.z", std::nullopt}, true},
        FocusCase{{"unknown", "x.y", std::nullopt}, {"a", "x.y", 5}, true}),
    CaseName{});

TEST_F(Driver, AWallClockSetBackGivesANegativeDuration) {
    tick(window(1, "a"));
    clock.advance_ms(-1500);
    tick(window(2, "b"), 0);  // 1.5 s back
    EXPECT_EQ(out.events()[0]["payload"]["data"]["duration_ms"], -1500);
}

TEST_F(Driver, SessionAndWorkspaceReachEveryLine) {
    config.session_id = "s-42";
    config.workspace_id = "";
    config.consent_tier = 0;
    tick(window(1, "a"));
    tick(window(2, "b"));
    for (const auto& e : out.events()) {
        EXPECT_EQ(e["payload"]["session_id"], "s-42");
        EXPECT_EQ(e["payload"]["workspace_id"], "");
        EXPECT_EQ(e["payload"]["consent_tier"], 0);
        EXPECT_EQ(e["resource"], "device/dev_1/workspace//capture");
    }
}

TEST_F(Driver, AWriteFailureIsReturnedAndTheOpeningLineIsNotWritten) {
    tick(window(1, "a"));
    out.sink->fail_with("Broken pipe (os error 32)");
    source.push(window(2, "b"));
    auto r = driver().step();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Broken pipe (os error 32)");
}

TEST_F(Driver, MeetingHookProbesAudioAndWritesTheEndingObservation) {
    config.enable_meeting_presence = true;
    audio.active = true;
    tick(window(7, "zoom", "us.zoom.xos"));
    tick(window(7, "zoom", "us.zoom.xos"), 1000);
    tick(window(8, "xterm", "org.example.Term"), 1000);
    EXPECT_EQ(audio.calls, 3);
    const auto events = out.events();
    ASSERT_EQ(events.size(), 3u);  // meeting end, then focus close and open
    const auto& meeting = events[0]["payload"];
    EXPECT_EQ(meeting["kind"], "meeting.presence");
    EXPECT_EQ(meeting["data"]["app_bundle_id"], "us.zoom.xos");
    EXPECT_EQ(meeting["data"]["app_name"], "zoom");
    EXPECT_EQ(meeting["data"]["audio_active"], true);
    EXPECT_EQ(meeting["data"]["is_heartbeat"], false);
    EXPECT_EQ(meeting["data"]["duration_seconds"], 2.0);
    EXPECT_EQ(events[1]["payload"]["kind"], "window.focus");
}

TEST_F(Driver, AStopEndsTheMeetingThenClosesTheOpenSessionAtItsOwnTime) {
    config.enable_meeting_presence = true;
    ASSERT_TRUE(driver().finish(clock.now()).ok());  // before the first snapshot: nothing open
    tick(window(7, "zoom", "us.zoom.xos"));
    clock.advance_ms(1500);
    ASSERT_TRUE(driver().finish(clock.now()).ok());
    const auto events = out.events();
    ASSERT_EQ(events.size(), 2u);
    const auto& meeting = events[0]["payload"];
    EXPECT_EQ(meeting["kind"], "meeting.presence");
    EXPECT_EQ(meeting["data"]["is_heartbeat"], false);
    EXPECT_EQ(meeting["data"]["duration_seconds"], 1.5);
    const auto& focus = events[1]["payload"]["data"];
    EXPECT_EQ(events[1]["payload"]["kind"], "window.focus");
    EXPECT_EQ(focus["application_bundle_id"], "us.zoom.xos");
    EXPECT_EQ(focus["duration_ms"], 1500);
    EXPECT_EQ(focus["focus_ended_at"], meeting["data"]["session_end"]);
    EXPECT_EQ(focus["focus_ended_at"], events[1]["timestamp"]);
    // Once closed, a second stop has nothing left to end.
    ASSERT_TRUE(driver().finish(clock.now()).ok());
    EXPECT_EQ(out.events().size(), 2u);
}

}  // namespace
}  // namespace strimlet

namespace strimlet {
namespace {

// The sound server is asked only when its answer can be written: while a meeting is open
// (its ending or heartbeat carries the flag) or a meeting window is in front. Each case is a
// run of steps and the probes each step made.
struct ProbeCase {
    const char* what;
    std::vector<std::optional<FrontWindow>> fronts;
    std::vector<int> probes;
};

class MeetingProbe : public Driver, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(MeetingProbe, IsAskedOnlyWhenTheFlagCanBeWritten) {
    config.enable_meeting_presence = true;
    std::vector<int> probes;
    for (const auto& front : GetParam().fronts) {
        const int before = audio.calls;
        tick(front);
        probes.push_back(audio.calls - before);
    }
    EXPECT_EQ(probes, GetParam().probes);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MeetingProbe,
    ::testing::Values(ProbeCase{"no meeting anywhere",
                                {window(1, "xterm", "org.example.Term"), std::nullopt,
                                 window(2, "chrome", "com.google.Chrome", "Inbox")},
                                {0, 0, 0}},
                      ProbeCase{
                          "a meeting opens, lasts and ends",
                          {window(1, "xterm", "org.example.Term"), window(7, "zoom", "us.zoom.xos"),
                           window(7, "zoom", "us.zoom.xos"), window(1, "xterm", "org.example.Term"),
                           window(1, "xterm", "org.example.Term")},
                          {0, 1, 1, 1, 0}},
                      ProbeCase{"a meeting tab in a browser, then another tab",
                                {window(2, "chrome", "com.google.Chrome", "Meet - standup"),
                                 window(2, "chrome", "com.google.Chrome", "Inbox"),
                                 window(2, "chrome", "com.google.Chrome", "Inbox")},
                                {1, 1, 0}},
                      ProbeCase{"no front window ends the meeting",
                                {window(7, "zoom", "us.zoom.xos"), std::nullopt, std::nullopt},
                                {1, 1, 0}}),
    CaseName{});

// The loop sleeps until the open meeting's next heartbeat, counted on the wall clock from the
// last one; with no meeting open there is nothing to wake for.
TEST_F(Driver, TheNextHeartbeatIsDueFiveMinutesAfterTheLast) {
    config.enable_meeting_presence = true;
    tick(window(1, "xterm", "org.example.Term"));
    EXPECT_FALSE(driver().heartbeat_in_ms().has_value());
    tick(window(7, "zoom", "us.zoom.xos"));
    EXPECT_EQ(driver().heartbeat_in_ms(), 300'000);
    clock.advance_ms(299'999);
    EXPECT_EQ(driver().heartbeat_in_ms(), 1);
    // Woken then, the step writes the heartbeat and the next one is five minutes on.
    tick(window(7, "zoom", "us.zoom.xos"), 1);
    const auto events = out.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["payload"]["kind"], "meeting.presence");
    EXPECT_EQ(events.back()["payload"]["data"]["is_heartbeat"], true);
    EXPECT_EQ(driver().heartbeat_in_ms(), 300'000);
    tick(window(1, "xterm", "org.example.Term"));
    EXPECT_FALSE(driver().heartbeat_in_ms().has_value());
}

TEST_F(Driver, WithoutMeetingPresenceNoHeartbeatIsWaitedFor) {
    tick(window(7, "zoom", "us.zoom.xos"));
    EXPECT_FALSE(driver().heartbeat_in_ms().has_value());
    EXPECT_EQ(audio.calls, 0);
}

}  // namespace
}  // namespace strimlet
