// The X11 source's outage handling, with a scripted display and a fake monotonic clock: one
// line per outage, attempts spaced by the reconnect interval, a silent server dropped only
// after a long silence, and every read bounded by the tick budget.
#include "platform/linux/session/reconnecting_window_source.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <deque>
#include <thread>

#include "case_names.hpp"
#include "fakes.hpp"
#include "meeting_presence/tracker.hpp"

namespace strimlet {
namespace {

using testing::FakeClock;
using testing::window;

struct SessionLog {
    std::vector<Instant> deadlines;
    int destroyed = 0;
    // What the session says it waits on; absent: the default of a session without notices.
    std::optional<SourceWait> wait;
};

class ScriptedSession final : public DisplaySession {
  public:
    ScriptedSession(SessionLog& log, std::deque<DisplayRead> script)
        : log_(log), script_(std::move(script)) {}
    ~ScriptedSession() override { ++log_.destroyed; }
    DisplayRead read_front_window(Instant deadline) override {
        log_.deadlines.push_back(deadline);
        if (script_.empty()) return DisplayRead{DisplayRead::Status::none, std::nullopt, {}};
        DisplayRead next = std::move(script_.front());
        script_.pop_front();
        return next;
    }
    SourceWait wait_for_change() override {
        return log_.wait ? *log_.wait : DisplaySession::wait_for_change();
    }

  private:
    SessionLog& log_;
    std::deque<DisplayRead> script_;
};

struct ConnectorLog {
    int attempts = 0;
    std::optional<ConnectResult> finished;
    int descriptor = -1;
};

class ManualConnector final : public DisplayConnector {
  public:
    explicit ManualConnector(ConnectorLog& log) : log_(log) {}
    void begin_attempt() override { ++log_.attempts; }
    std::optional<ConnectResult> take_finished() override {
        std::optional<ConnectResult> out = std::move(log_.finished);
        log_.finished.reset();
        return out;
    }
    int finished_descriptor() const override { return log_.descriptor; }

  private:
    ConnectorLog& log_;
};

DisplayRead front(std::int32_t pid, const char* name) {
    return DisplayRead{DisplayRead::Status::window, window(pid, name, "com.apple.Terminal"), {}};
}
DisplayRead lost() {
    return DisplayRead{DisplayRead::Status::lost, std::nullopt, "lost the X display \":9\""};
}
DisplayRead late() {
    return DisplayRead{DisplayRead::Status::late, std::nullopt,
                       "the X server of display \":9\" has not answered"};
}

class ReconnectingSourceOutages : public ::testing::Test {
  protected:
    ReconnectingSourceOutages()
        : source(std::make_unique<ManualConnector>(connector), clock,
                 [this](const std::string& line) { lines.push_back(line); }) {}

    void connect(std::deque<DisplayRead> script) {
        connector.finished.emplace(std::unique_ptr<DisplaySession>(
            std::make_unique<ScriptedSession>(session, std::move(script))));
    }
    void refuse() {
        connector.finished.emplace(Error{"cannot connect to the X display \":9\": refused"});
    }

    FakeClock clock;
    ConnectorLog connector;
    SessionLog session;
    std::vector<std::string> lines;
    ReconnectingWindowSource source;
};

TEST_F(ReconnectingSourceOutages, FirstAttemptBeginsAtOnceAndItsSessionServesTheFirstTick) {
    EXPECT_EQ(connector.attempts, 1);
    connect({front(42, "xterm")});
    const auto got = source.poll_front_window_meta();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->snapshot.pid, 42);
    EXPECT_TRUE(lines.empty());
    // Every read may wait for the server until one tick budget from the tick's start.
    ASSERT_EQ(session.deadlines.size(), 1u);
    EXPECT_EQ(millis_between(clock.now(), session.deadlines[0]), kTickBudgetMs);
}

TEST_F(ReconnectingSourceOutages, NoDisplayGivesOneLineAndAttemptsSpacedByTheInterval) {
    refuse();
    EXPECT_FALSE(source.poll_front_window_meta().has_value());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(
                  "[strimlet] window.focus: cannot connect to the X display \":9\": refused", 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[0].back(), '\n');

    // A tick every 250 ms: a new attempt only once the interval has passed since the last.
    for (int tick = 1; tick <= 30; ++tick) {
        clock.advance_ms(250);
        if (connector.attempts > 1 && !connector.finished) refuse();
        EXPECT_FALSE(source.poll_front_window_meta().has_value());
    }
    // 7.5 s in: attempts at 0, 3 and 6 s.
    EXPECT_EQ(connector.attempts, 3);
    EXPECT_EQ(lines.size(), 1u) << "one line per outage, not per attempt";

    // The display comes back: the attempt at 9 s makes a session, read on the next tick.
    clock.advance_ms(1500);
    EXPECT_FALSE(source.poll_front_window_meta().has_value());
    EXPECT_EQ(connector.attempts, 4);
    connect({front(42, "xterm")});
    clock.advance_ms(250);
    const auto got = source.poll_front_window_meta();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ReconnectingSourceOutages, AnAttemptThatHangsIsNeverDoubled) {
    for (int tick = 0; tick < 100; ++tick) {
        clock.advance_ms(250);
        EXPECT_FALSE(source.poll_front_window_meta().has_value());
    }
    EXPECT_EQ(connector.attempts, 1);
    EXPECT_TRUE(lines.empty()) << "an attempt still running has not failed";
}

TEST_F(ReconnectingSourceOutages, EachLossIsOneOutageAndTrackingResumes) {
    connect({front(1, "a"), lost()});
    ASSERT_TRUE(source.poll_front_window_meta().has_value());
    clock.advance_ms(3000);
    EXPECT_FALSE(source.poll_front_window_meta().has_value());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("lost the X display \":9\""), std::string::npos) << lines[0];
    EXPECT_EQ(session.destroyed, 1);

    // The loss came 3 s after the last attempt: the next tick tries again at once.
    clock.advance_ms(250);
    EXPECT_FALSE(source.poll_front_window_meta().has_value());
    EXPECT_EQ(connector.attempts, 2);
    connect({front(2, "b"), lost()});
    clock.advance_ms(250);
    const auto back = source.poll_front_window_meta();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->snapshot.pid, 2);

    clock.advance_ms(250);
    EXPECT_FALSE(source.poll_front_window_meta().has_value());
    EXPECT_EQ(lines.size(), 2u) << "a second outage has its own line";
}

TEST_F(ReconnectingSourceOutages, ASilentServerIsDroppedOnlyAfterTheInterval) {
    std::deque<DisplayRead> script;
    for (int i = 0; i < 30; ++i) script.push_back(late());
    script.push_front(front(1, "a"));
    script.insert(script.begin() + 2, front(1, "a"));  // one late tick, then an answer
    connect(std::move(script));
    ASSERT_TRUE(source.poll_front_window_meta().has_value());
    clock.advance_ms(250);
    EXPECT_TRUE(source.poll_front_window_meta().has_value()) << "late: the last answer stands";
    clock.advance_ms(250);
    EXPECT_TRUE(source.poll_front_window_meta().has_value()) << "a late answer ends the silence";

    // Now silent for good: ticks give the last answer until 3 s of silence, then one line and
    // no window.
    int ticks_until_line = 0;
    std::optional<FrontWindow> got;
    while (lines.empty() && ticks_until_line < 20) {
        clock.advance_ms(250);
        got = source.poll_front_window_meta();
        EXPECT_EQ(got.has_value(), lines.empty());
        ++ticks_until_line;
    }
    ASSERT_EQ(lines.size(), 1u);
    // Silence starts at the first late tick; 3 s later is the 13th tick.
    EXPECT_EQ(ticks_until_line, 13);
    EXPECT_NE(lines[0].find("has not answered for 3 s"), std::string::npos) << lines[0];
    EXPECT_EQ(session.destroyed, 1);
}

// A late answer says nothing about the desktop: each tick gives what the server last answered,
// and only a real answer (a window, or none) changes it.
struct LateCase {
    const char* what;
    std::vector<DisplayRead> reads;
    std::vector<std::int32_t> pids;  // what each tick gives; 0 for no window
};

DisplayRead none() { return DisplayRead{DisplayRead::Status::none, std::nullopt, {}}; }

class LateAnswers : public ReconnectingSourceOutages,
                    public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswers, KeepTheLastRealAnswer) {
    const LateCase& c = GetParam();
    connect(std::deque<DisplayRead>(c.reads.begin(), c.reads.end()));
    std::vector<std::int32_t> got;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        const auto front_window = source.poll_front_window_meta();
        got.push_back(front_window ? front_window->snapshot.pid.value_or(0) : 0);
        clock.advance_ms(250);
    }
    EXPECT_EQ(got, c.pids);
    EXPECT_TRUE(lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Ticks, LateAnswers,
                         ::testing::Values(LateCase{"late ticks keep the window in front",
                                                    {front(1, "a"), late(), late(), front(1, "a"),
                                                     late()},
                                                    {1, 1, 1, 1, 1}},
                                           LateCase{"a real change after a late tick is taken",
                                                    {front(1, "a"), late(), front(2, "b"), late()},
                                                    {1, 1, 2, 2}},
                                           LateCase{"no window stays no window while late",
                                                    {front(1, "a"), none(), late(), late()},
                                                    {1, 0, 0, 0}},
                                           LateCase{"late before any answer is no window",
                                                    {late(), late(), front(1, "a")},
                                                    {0, 0, 1}}),
                         CaseName{});

// A meeting window in front while the server pauses five times for 0.4 s: each pause makes a
// tick or two late. The meeting is one session, ended only when it really leaves the front.
TEST_F(ReconnectingSourceOutages, PausesOfTheServerDoNotCutAMeeting) {
    std::deque<DisplayRead> script;
    const auto meeting = [] {
        return DisplayRead{DisplayRead::Status::window, window(7, "zoom", "us.zoom.xos"), {}};
    };
    for (int pause = 0; pause < 5; ++pause) {
        for (int i = 0; i < 5; ++i) script.push_back(meeting());
        script.push_back(late());
        script.push_back(late());
    }
    script.push_back(meeting());
    script.push_back(none());
    connect(script);
    const std::size_t ticks = script.size();

    MeetingPresenceTracker tracker(250);
    std::vector<MeetingPresenceObservation> ended;
    Instant now{1'741'183'620, 0};
    for (std::size_t i = 0; i < ticks; ++i) {
        const auto front_window = source.poll_front_window_meta();
        static const std::optional<std::string> no_title;
        for (auto& o : tracker.on_poll(front_window ? &front_window->snapshot : nullptr,
                                       front_window ? front_window->window_title : no_title, now,
                                       false, "dev_1", "ws", std::nullopt, 2)) {
            ended.push_back(std::move(o));
        }
        clock.advance_ms(250);
        now = add_millis(now, 250);
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].data.duration_seconds, (ticks - 1) * 0.25);
}

// What the main loop sleeps on for this source, from start-up through a session, a late
// server and an outage: never a period, always the descriptor or time that ends the state.
SourceWait session_notices() {
    SourceWait wait;
    wait.polled = false;
    wait.descriptors.push_back(WaitDescriptor{42, POLLIN});
    return wait;
}

std::vector<int> fds_of(const SourceWait& wait) {
    std::vector<int> fds;
    for (const WaitDescriptor& d : wait.descriptors) fds.push_back(d.fd);
    return fds;
}

TEST_F(ReconnectingSourceOutages, ARunningAttemptIsWaitedOnThroughItsDescriptor) {
    connector.descriptor = 9;
    const SourceWait wait = source.wait_for_change();
    EXPECT_FALSE(wait.polled);
    EXPECT_EQ(fds_of(wait), std::vector<int>{9});
    EXPECT_FALSE(wait.due.has_value());
}

TEST_F(ReconnectingSourceOutages, ARunningAttemptWithoutDescriptorIsAskedAtShortIntervals) {
    const SourceWait wait = source.wait_for_change();
    EXPECT_FALSE(wait.polled);
    EXPECT_TRUE(wait.descriptors.empty());
    ASSERT_TRUE(wait.due.has_value());
    EXPECT_EQ(millis_between(clock.now(), *wait.due), kAttemptCheckMs);
}

TEST_F(ReconnectingSourceOutages, AnOutageSleepsUntilTheNextAttempt) {
    connector.descriptor = 9;
    clock.advance_ms(1000);
    refuse();
    EXPECT_FALSE(source.poll_front_window_meta().has_value());
    SourceWait wait = source.wait_for_change();
    EXPECT_FALSE(wait.polled);
    EXPECT_TRUE(wait.descriptors.empty()) << "no attempt is running";
    ASSERT_TRUE(wait.due.has_value());
    // The first attempt began at start-up, 1 s ago.
    EXPECT_EQ(millis_between(clock.now(), *wait.due), kReconnectIntervalMs - 1000);
    // Woken then, the read begins the next attempt, whose end is waited on.
    clock.set(*wait.due);
    EXPECT_FALSE(source.poll_front_window_meta().has_value());
    EXPECT_EQ(connector.attempts, 2);
    wait = source.wait_for_change();
    EXPECT_EQ(fds_of(wait), std::vector<int>{9});
    EXPECT_FALSE(wait.due.has_value());
}

TEST_F(ReconnectingSourceOutages, ASessionIsWaitedOnAsItSays) {
    session.wait = session_notices();
    connect({front(1, "a")});
    ASSERT_TRUE(source.poll_front_window_meta().has_value());
    const SourceWait wait = source.wait_for_change();
    EXPECT_FALSE(wait.polled);
    EXPECT_EQ(fds_of(wait), std::vector<int>{42});
    EXPECT_FALSE(wait.due.has_value());
}

TEST_F(ReconnectingSourceOutages, ASessionWithoutNoticesIsPolled) {
    connect({front(1, "a")});
    ASSERT_TRUE(source.poll_front_window_meta().has_value());
    EXPECT_TRUE(source.wait_for_change().polled);
}

TEST_F(ReconnectingSourceOutages, ALateServerIsWaitedOnUntilItsSilenceBecomesAnOutage) {
    session.wait = session_notices();
    connect({front(1, "a"), late(), late(), late(), front(1, "a")});
    ASSERT_TRUE(source.poll_front_window_meta().has_value());
    clock.advance_ms(500);
    const Instant silence_began = clock.now();
    ASSERT_TRUE(source.poll_front_window_meta().has_value());
    SourceWait wait = source.wait_for_change();
    EXPECT_EQ(fds_of(wait), std::vector<int>{42}) << "the answer shows on the socket";
    ASSERT_TRUE(wait.due.has_value());
    EXPECT_EQ(millis_between(silence_began, *wait.due), kReconnectIntervalMs);
    // A later late read does not move the end of the silence.
    clock.advance_ms(1200);
    ASSERT_TRUE(source.poll_front_window_meta().has_value());
    wait = source.wait_for_change();
    ASSERT_TRUE(wait.due.has_value());
    EXPECT_EQ(millis_between(silence_began, *wait.due), kReconnectIntervalMs);
    // Woken at that moment, the silence is an outage.
    clock.set(*wait.due);
    EXPECT_FALSE(source.poll_front_window_meta().has_value());
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ReconnectingSourceOutages, AnAnswerAfterALateReadEndsTheDueTime) {
    session.wait = session_notices();
    connect({front(1, "a"), late(), front(2, "b")});
    ASSERT_TRUE(source.poll_front_window_meta().has_value());
    ASSERT_TRUE(source.poll_front_window_meta().has_value());
    ASSERT_TRUE(source.wait_for_change().due.has_value());
    EXPECT_EQ(source.poll_front_window_meta()->snapshot.pid, 2);
    EXPECT_FALSE(source.wait_for_change().due.has_value());
}

// The threaded connector's descriptor turns readable when its attempt ends on the other
// thread, and reading the outcome clears it, so the loop sleeps again.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ThreadedConnectorDescriptor, TurnsReadableWhenTheAttemptEndsAndClearsWhenTaken) {
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    ThreadedConnector connector([&gate]() -> ConnectResult {
        std::lock_guard<std::mutex> wait_for_test(gate);
        return Error{"refused"};
    });
    const int fd = connector.finished_descriptor();
    ASSERT_GE(fd, 0);
    connector.begin_attempt();
    EXPECT_FALSE(readable(fd, 0)) << "the attempt is still running";
    held.unlock();
    EXPECT_TRUE(readable(fd, 60'000));
    std::optional<ConnectResult> finished = connector.take_finished();
    ASSERT_TRUE(finished.has_value());
    EXPECT_FALSE(finished->ok());
    EXPECT_FALSE(readable(fd, 0));
}

TEST(ThreadedConnectorDescriptor, ASessionHandedOverIsReadableAtOnce) {
    ThreadedConnector connector([]() -> ConnectResult { return Error{"unused"}; },
                                ConnectResult(Error{"made at start"}));
    connector.begin_attempt();
    EXPECT_TRUE(readable(connector.finished_descriptor(), 0));
    EXPECT_TRUE(connector.take_finished().has_value());
    EXPECT_FALSE(readable(connector.finished_descriptor(), 0));
}

}  // namespace
}  // namespace strimlet
