#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "case_names.hpp"
#include "fakes.hpp"
#include "input_cadence/accumulator.hpp"
#include "input_cadence/flush.hpp"
#include "input_cadence/input_tap.hpp"
#include "input_cadence/tap_thread.hpp"
#include "protocol/timestamp.hpp"

namespace strimlet {
namespace {

using testing::FakeClock;
using testing::MemoryOutput;

constexpr Instant kStartWall{1'741'183'620, 0};  // 2025-03-05T14:07:00.000Z
constexpr Instant kStartMono{500, 0};

// The monotonic instant `secs` seconds after kStartMono.
Instant mono_at(double secs) {
    const auto whole = static_cast<std::int64_t>(std::floor(secs));
    const auto nanos = static_cast<std::int64_t>(std::llround((secs - whole) * 1e9));
    return Instant{kStartMono.sec + whole, nanos};
}

CadenceWindowState fresh_state() {
    CadenceWindowState s;
    s.window_start_wall = kStartWall;
    s.window_start_mono = kStartMono;
    return s;
}

void poison(CadenceAccumulator& accumulator) {
    try {
        auto guard = accumulator.lock();
        throw 1;
    } catch (int) {
    }
    ASSERT_TRUE(accumulator.poisoned());
}

TEST(TapDispatch, MovementAddsStraightLineDistanceFromTheSecondLocation) {
    for (const std::uint32_t type : {5u, 6u, 7u, 27u}) {
        CadenceWindowState s = fresh_state();
        count_tap_event(s, type, {0, 0}, mono_at(0));
        EXPECT_EQ(s.mouse_distance, 0.0) << type;
        count_tap_event(s, type, {3, 4}, mono_at(0.1));
        EXPECT_EQ(s.mouse_distance, 5.0) << type;
        EXPECT_FALSE(s.last_activity_at.has_value()) << "movement is not activity";
    }
}

TEST(TapDispatch, KeyPressesCountGapsUnderTwoSecondsAsTyping) {
    auto accumulator = make_cadence_accumulator(kStartWall, kStartMono);
    FakeClock mono(kStartMono);
    // 0.0, 1.0 and 3.5 s, then a gap of exactly 2.0 s, which is a pause and adds nothing.
    for (const std::int64_t at_ms : {0, 1000, 3500, 5500}) {
        mono.set(mono_at(at_ms / 1000.0));
        tap_dispatch(*accumulator, mono, tap_event::kKeyDown, {});
    }
    auto guard = accumulator->lock();
    EXPECT_EQ(guard->keystrokes, 4);
    EXPECT_EQ(guard->active_typing_seconds, 1.0);
    EXPECT_EQ(guard->last_activity_at, mono_at(5.5));
    EXPECT_EQ(guard->paused_seconds, 4.5);  // the gaps of 2.5 and 2.0 s are pauses
    EXPECT_EQ(guard->last_key_at, mono_at(5.5));
}

TEST(TapDispatch, EachTypeCountsAsMovementClickKeyOrNothing) {
    struct Case {
        std::uint32_t type;
        std::int64_t clicks, keys;
    };
    const Case cases[] = {{1, 1, 0},           {3, 1, 0},          {25, 1, 0}, {10, 0, 1},
                          {0, 0, 0},           {2, 0, 0},          {4, 0, 0},  {11, 0, 0},
                          {12, 0, 0},          {22, 0, 0},         {26, 0, 0}, {28, 0, 0},
                          {0xFFFFFFFEu, 0, 0}, {0xFFFFFFFFu, 0, 0}};
    for (const Case& c : cases) {
        CadenceWindowState s = fresh_state();
        count_tap_event(s, c.type, {7, 7}, mono_at(1));
        EXPECT_EQ(s.mouse_clicks, c.clicks) << c.type;
        EXPECT_EQ(s.keystrokes, c.keys) << c.type;
        EXPECT_EQ(s.last_activity_at.has_value(), c.clicks + c.keys > 0) << c.type;
        EXPECT_FALSE(s.last_mouse_location.has_value()) << c.type;
        EXPECT_EQ(s.mouse_distance, 0.0) << c.type;
    }
}

// However many presses a window holds, none is forgotten: a long window of steady typing or
// clicking has no pause, and one pause among many presses is counted once, exactly.
struct ManyPressesCase {
    const char* what;
    std::uint32_t type;
    int presses;
    double every;     // seconds between presses, from the window start
    double pause_at;  // seconds after the start of one extra 3-second pause; 0 for none
    double idle;
};

class ManyPresses : public ::testing::TestWithParam<ManyPressesCase> {};

TEST_P(ManyPresses, KeepTheIdleSumExact) {
    const ManyPressesCase& c = GetParam();
    CadenceWindowState s = fresh_state();
    double at = 0;
    for (int i = 0; i < c.presses; ++i) {
        at += c.every;
        if (c.pause_at > 0 && at >= c.pause_at && at < c.pause_at + c.every) at += 3.0;
        count_tap_event(s, c.type, {}, mono_at(at));
    }
    FakeClock wall_clock(kStartWall), mono_clock(mono_at(at + 1));
    const InputCadenceData d =
        finalize_and_reset(s, kStartWall, mono_at(at + c.every), wall_clock, mono_clock);
    EXPECT_NEAR(d.idle_seconds, c.idle, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ManyPresses,
    ::testing::Values(
        ManyPressesCase{"keys every half second past 8192", tap_event::kKeyDown, 10000, 0.5, 0, 0},
        ManyPressesCase{"clicks every half second past 8192", tap_event::kLeftMouseDown, 10000, 0.5,
                        0, 0},
        ManyPressesCase{"keys every 0.1 s for an hour", tap_event::kKeyDown, 36000, 0.1, 0, 0},
        ManyPressesCase{"one early pause among 20000 keys", tap_event::kKeyDown, 20000, 0.5, 100,
                        3.5},
        ManyPressesCase{"every gap a pause", tap_event::kKeyDown, 9000, 2.0, 0, 18002}),
    CaseName{});

TEST(TapDispatch, PoisonedLockDropsEvents) {
    auto accumulator = make_cadence_accumulator(kStartWall, kStartMono);
    poison(*accumulator);
    FakeClock mono(kStartMono);
    tap_dispatch(*accumulator, mono, tap_event::kKeyDown, {});
    tap_dispatch(*accumulator, mono, tap_event::kLeftMouseDown, {});
    auto guard = accumulator->lock();
    EXPECT_EQ(guard->keystrokes, 0);
    EXPECT_EQ(guard->mouse_clicks, 0);
}

TEST(Rounding, DistanceRoundsHalvesAwayFromZeroAndSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::pair<double, std::int64_t> cases[] = {{2.5, 3},
                                                     {3.5, 4},
                                                     {2.4999, 2},
                                                     {0.0, 0},
                                                     {0.49, 0},
                                                     {-2.5, -3},
                                                     {nan, 0},
                                                     {1e300, max},
                                                     {inf, max},
                                                     {-inf, min},
                                                     {9.2233720368547748e18, 9223372036854774784},
                                                     {0.49999999999999994, 0},
                                                     {-0.49999999999999994, 0},
                                                     {4503599627370497.0, 4503599627370497}};
    for (const auto& [distance, px] : cases) EXPECT_EQ(round_distance_px(distance), px) << distance;
}

struct IdleCase {
    const char* name;
    std::vector<double> activity;  // seconds after the window start
    double end;                    // flush reading, seconds after the window start
    double idle;
};

std::vector<double> every_second(int from, int to) {
    std::vector<double> out;
    for (int s = from; s <= to; ++s) out.push_back(s);
    return out;
}

TEST(IdleSeconds, CountsOnlyPausesOfTwoSecondsOrMore) {
    const IdleCase cases[] = {
        {"empty window is idle throughout", {}, 60, 60},
        {"empty short window is idle throughout", {}, 1, 1},
        {"a press every second", every_second(1, 59), 60, 0},
        {"presses only in the first ten seconds", every_second(1, 10), 60, 50},
        {"a gap of exactly two seconds is a pause", {2.0, 3.0}, 3.5, 2.0},
        {"gaps just under two seconds are not", {1.999, 3.998}, 5.997, 0},
        {"one pause between bursts", {0.5, 1, 11, 11.5}, 12, 10},
        // A time read before the window start adds nothing for the start, and later gaps are
        // measured from that time itself.
        {"time before the start", {-0.5}, 3, 3.5},
        {"times before the start, then a burst", {-0.25, 0.5, 1}, 1.5, 0},
        // A time out of order adds nothing for its backward step.
        {"times out of order", {5, 1}, 6, 10},
        {"flush not later than the start", {1}, 0, 0},
        {"flush before a late time", {2.5}, 2, 2.5},
    };
    for (const IdleCase& c : cases) {
        CadenceWindowState s = fresh_state();
        for (double t : c.activity) note_activity(s, mono_at(t));
        EXPECT_NEAR(idle_seconds(s, mono_at(c.end)), c.idle, 1e-9) << c.name;
    }
}

// The compositor's idle notices, as a tap that sees no single press passes them on: 'R' input
// came back (or the watch began), 'I' the compositor's "idled" at that time (input stopped
// kPauseSeconds before), 'L' the compositor lost, 'F' a flush that closes the window there and
// starts the next at the same reading.
struct Notice {
    char kind;
    double at;  // seconds after the first window's start
};

struct PresenceCase {
    const char* name;
    std::vector<Notice> script;
    std::vector<double> idle;  // per closed window
};

TEST(IdleSeconds, FollowTheCompositorsNoticesAcrossWindows) {
    const PresenceCase cases[] = {
        {"the user stays away after the watch begins",
         {{'R', 0}, {'I', 2}, {'F', 10}, {'F', 20}},
         {10, 10}},
        {"the user keeps typing", {{'R', 0}, {'F', 10}, {'F', 20}}, {0, 0}},
        {"a burst between pauses", {{'R', 0}, {'I', 2}, {'R', 5}, {'I', 9}, {'F', 10}}, {8}},
        // An idle stretch that began in an earlier window is idle up to the input, however
        // short its part in this window is.
        {"a pause begun in the window before",
         {{'R', 0}, {'I', 2}, {'F', 10}, {'R', 11}, {'F', 20}},
         {10, 1}},
        {"an active stretch that ends in the next window",
         {{'R', 0}, {'F', 10}, {'I', 14}, {'F', 20}},
         {0, 8}},
        {"an active stretch whose last input was in the window before",
         {{'R', 0}, {'F', 10}, {'I', 11}, {'F', 20}},
         {0, 10}},
        {"a second resumed inside an active stretch adds no pause",
         {{'R', 0}, {'R', 6}, {'I', 9}, {'F', 10}},
         {3}},
        {"an idled without a stretch before it", {{'I', 3}, {'F', 10}}, {10}},
        {"the compositor lost while the user is active", {{'R', 0}, {'L', 4}, {'F', 10}}, {6}},
        {"the compositor lost while the user is away",
         {{'R', 0}, {'I', 2}, {'L', 5}, {'F', 10}},
         {10}},
    };
    for (const PresenceCase& c : cases) {
        CadenceWindowState s = fresh_state();
        FakeClock wall_clock(kStartWall);
        FakeClock mono_clock(kStartMono);
        std::vector<double> idle;
        for (const Notice& n : c.script) {
            switch (n.kind) {
                case 'R':
                    note_resumed(s, mono_at(n.at));
                    break;
                case 'I':
                    note_idled(s, mono_at(n.at - kPauseSeconds));
                    break;
                case 'L':
                    note_presence_lost(s, mono_at(n.at));
                    break;
                default:
                    mono_clock.set(mono_at(n.at));
                    idle.push_back(
                        finalize_and_reset(s, kStartWall, mono_at(n.at), wall_clock, mono_clock)
                            .idle_seconds);
            }
        }
        ASSERT_EQ(idle.size(), c.idle.size()) << c.name;
        for (std::size_t i = 0; i < idle.size(); ++i) {
            EXPECT_NEAR(idle[i], c.idle[i], 1e-9) << c.name << ", window " << i;
        }
        EXPECT_EQ(s.keystrokes, 0) << c.name;
    }
}

TEST(FinalizeAndReset, ReportsTheWindowAndStartsTheNextAtFreshReadings) {
    CadenceWindowState s = fresh_state();
    count_tap_event(s, tap_event::kKeyDown, {}, mono_at(10));
    count_tap_event(s, tap_event::kKeyDown, {}, mono_at(10.5));
    count_tap_event(s, tap_event::kRightMouseDown, {}, mono_at(11));
    count_tap_event(s, tap_event::kMouseMoved, {0, 0}, mono_at(11));
    count_tap_event(s, tap_event::kMouseMoved, {1.5, 2}, mono_at(11));
    FakeClock wall_clock(Instant{kStartWall.sec + 60, 7'000'000});
    FakeClock mono_clock(mono_at(60.002));

    const InputCadenceData d = finalize_and_reset(s, Instant{kStartWall.sec + 60, 5'000'000},
                                                  mono_at(60.001), wall_clock, mono_clock);

    EXPECT_EQ(d.window_start, "2025-03-05T14:07:00.000Z");
    EXPECT_EQ(d.window_end, "2025-03-05T14:08:00.005Z");
    EXPECT_EQ(d.keystrokes_per_window, 2);
    EXPECT_EQ(d.mouse_clicks_per_window, 1);
    EXPECT_EQ(d.mouse_distance_px, 3);  // 2.5 rounds up
    EXPECT_EQ(d.active_typing_seconds, 0.5);
    EXPECT_NEAR(d.idle_seconds, 10.0 + 49.001, 1e-9);

    EXPECT_EQ(s.window_start_wall, wall_clock.now());
    EXPECT_EQ(s.window_start_mono, mono_clock.now());
    EXPECT_EQ(s.keystrokes, 0);
    EXPECT_EQ(s.mouse_clicks, 0);
    EXPECT_EQ(s.mouse_distance, 0.0);
    EXPECT_EQ(s.active_typing_seconds, 0.0);
    EXPECT_FALSE(s.last_key_at.has_value());
    EXPECT_FALSE(s.last_mouse_location.has_value());
    EXPECT_FALSE(s.last_activity_at.has_value());
    EXPECT_EQ(s.paused_seconds, 0.0);

    // The first press and the first movement of the next window add no gap and no distance.
    count_tap_event(s, tap_event::kKeyDown, {}, mono_at(61));
    count_tap_event(s, tap_event::kMouseMoved, {100, 100}, mono_at(61));
    EXPECT_EQ(s.active_typing_seconds, 0.0);
    EXPECT_EQ(s.mouse_distance, 0.0);
}

struct FlushFixture {
    FakeClock wall{kStartWall};
    FakeClock mono{kStartMono};
    std::shared_ptr<CadenceAccumulator> accumulator =
        make_cadence_accumulator(kStartWall, kStartMono);
    std::vector<InputCadenceObservation> emitted;
    HeaderValues header{"dev_1", "ws", std::string("s-42"), 7};

    CadenceFlush flush(std::uint64_t window_secs) {
        return CadenceFlush(
            accumulator, header, window_secs,
            [this](const InputCadenceObservation& o) -> Result<void> {
                emitted.push_back(o);
                if (fail_with) return Error{*fail_with};
                return {};
            },
            wall, mono, [this](const std::string& line) { diagnostics.push_back(line); });
    }
    std::optional<std::string> fail_with;  // the emit's write fails with this text
    std::vector<std::string> diagnostics;
};

TEST(CadenceFlush, EmitsOneObservationPerWindowEvenWithoutInput) {
    FlushFixture f;
    CadenceFlush flush = f.flush(3);
    EXPECT_EQ(flush.sleep_secs(), 3u);

    f.wall.advance_ms(3000);
    f.mono.advance_ms(3000);
    flush.step();
    f.wall.advance_ms(3000);
    f.mono.advance_ms(3000);
    flush.step();

    ASSERT_EQ(f.emitted.size(), 2u);
    const InputCadenceObservation& o = f.emitted[0];
    EXPECT_EQ(o.kind, "input.cadence");
    EXPECT_EQ(o.observation_version, "1.0.0");
    EXPECT_EQ(o.consent_revision, "dc-001-v1");
    EXPECT_EQ(o.consent_tier, 7);
    EXPECT_EQ(o.device_id, "dev_1");
    EXPECT_EQ(o.workspace_id, "ws");
    EXPECT_EQ(o.session_id, std::optional<std::string>("s-42"));
    EXPECT_EQ(o.sampling.policy, "cadence_window");
    EXPECT_EQ(o.sampling.interval_ms, 3000u);
    EXPECT_EQ(o.data.keystrokes_per_window, 0);
    EXPECT_EQ(o.data.mouse_clicks_per_window, 0);
    EXPECT_EQ(o.data.mouse_distance_px, 0);
    EXPECT_EQ(o.data.active_typing_seconds, 0.0);
    EXPECT_EQ(o.data.idle_seconds, 3.0);
    // The fake clocks stand still during the flush, so each window starts where the last ended.
    EXPECT_EQ(f.emitted[1].data.window_start, o.data.window_end);
    EXPECT_EQ(f.emitted[1].data.window_end, "2025-03-05T14:07:06.000Z");
}

TEST(CadenceFlush, AStopWritesTheWindowSoFarAndNoWindowAfterIt) {
    FlushFixture f;
    CadenceFlush flush = f.flush(60);
    f.wall.advance_ms(20'500);
    f.mono.advance_ms(20'500);
    EXPECT_TRUE(flush.finish());
    ASSERT_EQ(f.emitted.size(), 1u);
    EXPECT_EQ(f.emitted[0].data.window_end, "2025-03-05T14:07:20.500Z");
    EXPECT_EQ(f.emitted[0].data.idle_seconds, 20.5);
    f.wall.advance_ms(60'000);
    f.mono.advance_ms(60'000);
    flush.step();
    EXPECT_TRUE(flush.finish());
    EXPECT_EQ(f.emitted.size(), 1u);
}

TEST(CadenceFlush, CountsWhatTheTapDispatchedIntoTheClosingWindow) {
    FlushFixture f;
    CadenceFlush flush = f.flush(60);
    f.mono.advance_ms(1000);
    tap_dispatch(*f.accumulator, f.mono, tap_event::kKeyDown, {});
    f.mono.advance_ms(500);
    tap_dispatch(*f.accumulator, f.mono, tap_event::kKeyDown, {});
    tap_dispatch(*f.accumulator, f.mono, tap_event::kOtherMouseDown, {});
    f.wall.advance_ms(60000);
    f.mono.advance_ms(58500);
    flush.step();
    ASSERT_EQ(f.emitted.size(), 1u);
    EXPECT_EQ(f.emitted[0].data.keystrokes_per_window, 2);
    EXPECT_EQ(f.emitted[0].data.mouse_clicks_per_window, 1);
    EXPECT_EQ(f.emitted[0].data.active_typing_seconds, 0.5);
    EXPECT_EQ(f.emitted[0].data.idle_seconds, 58.5);  // the leading second is no pause
    EXPECT_EQ(f.emitted[0].sampling.interval_ms, 60000u);
}

// The tap thread and the flush thread share the accumulator: every event lands in exactly one
// window, whenever the flushes fall.
TEST(CadenceFlush, EventsCountedWhileFlushingLandInExactlyOneWindow) {
    FlushFixture f;
    CadenceFlush flush(
        f.accumulator, f.header, 1,
        [&f](const InputCadenceObservation& o) -> Result<void> {
            f.emitted.push_back(o);
            return {};
        },
        system_wall_clock(), system_monotonic_clock());
    constexpr int kEvents = 20000;
    std::thread tap([&f] {
        AccumulatorTapSink sink(f.accumulator, system_monotonic_clock());
        for (int i = 0; i < kEvents; ++i) {
            sink.on_tap_event(i % 2 ? tap_event::kKeyDown : tap_event::kLeftMouseDown, {});
        }
    });
    for (int i = 0; i < 50; ++i) flush.step();
    tap.join();
    flush.step();
    std::int64_t keys = 0, clicks = 0;
    for (const auto& o : f.emitted) {
        keys += o.data.keystrokes_per_window;
        clicks += o.data.mouse_clicks_per_window;
    }
    EXPECT_EQ(keys, kEvents / 2);
    EXPECT_EQ(clicks, kEvents / 2);
    EXPECT_EQ(f.emitted.size(), 51u);
}

TEST(CadenceFlush, PoisonedLockClosesAndWritesNothing) {
    FlushFixture f;
    CadenceFlush flush = f.flush(1);
    poison(*f.accumulator);
    f.mono.advance_ms(1000);
    flush.step();
    EXPECT_TRUE(f.emitted.empty());
}

TEST(CadenceFlush, IntervalIsTheWindowInMillisecondsSaturatingAndAtLeastOne) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(cadence_interval_ms(60), 60000u);
    EXPECT_EQ(cadence_interval_ms(1), 1000u);
    EXPECT_EQ(cadence_interval_ms(0), 1u);
    EXPECT_EQ(cadence_interval_ms(max / 1000), max / 1000 * 1000);
    EXPECT_EQ(cadence_interval_ms(max / 1000 + 1), max);
    EXPECT_EQ(cadence_interval_ms(max), max);
}

TEST(CadenceEmit, WritesOneEnvelopeWithItsOwnResourceAndTimestamp) {
    MemoryOutput out;
    FakeClock wall(Instant{kStartWall.sec + 61, 42'000'000});
    CadenceEmit emit = make_cadence_emit("dev_9", "", out.output, wall);
    FlushFixture f;
    f.header.session_id.reset();
    InputCadenceData data;
    data.window_start = "2025-03-05T14:07:00.000Z";
    data.window_end = "2025-03-05T14:08:00.000Z";
    data.keystrokes_per_window = 84;
    data.mouse_clicks_per_window = 6;
    data.mouse_distance_px = 1530;
    data.active_typing_seconds = 12.5;
    data.idle_seconds = 30.0;
    EXPECT_TRUE(emit(f.header.observation("input.cadence", "cadence_window", 60000, data)));

    ASSERT_EQ(out.sink->lines().size(), 1u);
    const std::string line = out.sink->lines()[0];
    EXPECT_EQ(line.back(), '\n');
    const auto envelope = nlohmann::json::parse(line);
    EXPECT_EQ(envelope["resource"], "device/dev_9/workspace//capture");
    EXPECT_EQ(envelope["timestamp"], "2025-03-05T14:08:01.042Z");
    EXPECT_NE(
        line.find(
            R"("payload":{"consent_revision":"dc-001-v1","consent_tier":7,"data":{"active_typing_seconds":12.5,"idle_seconds":30.0,"keystrokes_per_window":84,"mouse_clicks_per_window":6,"mouse_distance_px":1530,"window_end":"2025-03-05T14:08:00.000Z","window_start":"2025-03-05T14:07:00.000Z"},"device_id":"dev_1","kind":"input.cadence","observation_version":"1.0.0","sampling":{"interval_ms":60000,"policy":"cadence_window"},"workspace_id":"ws"}})"),
        std::string::npos)
        << line;

    // A failed write is handed back: nothing is thrown and nothing is written.
    out.sink->fail_with("Broken pipe (os error 32)");
    const Result<void> failed =
        emit(f.header.observation("input.cadence", "cadence_window", 60000, data));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Broken pipe (os error 32)");
    EXPECT_EQ(out.sink->lines().size(), 1u);
}

// A window's line that could not be written is never lost without a word: a flush says so on
// standard error and goes on with the next window; the last flush of a stop hands it back.
TEST(CadenceFlush, ALineThatCannotBeWrittenIsSaidAndTheStopGetsTheFailure) {
    FlushFixture f;
    CadenceFlush flush = f.flush(1);
    f.fail_with = "No space left on device (os error 28)";
    f.mono.advance_ms(1000);
    flush.step();
    flush.step();
    EXPECT_EQ(f.diagnostics,
              std::vector<std::string>(
                  2, "[strimlet] input.cadence emit: No space left on device (os error 28)\n"));
    const Result<void> last = flush.finish();
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().text, "No space left on device (os error 28)");
    EXPECT_EQ(f.diagnostics.size(), 2u);  // the stop's failure is the stop's to report

    f.fail_with.reset();
    FlushFixture g;
    CadenceFlush written = g.flush(1);
    EXPECT_TRUE(written.finish());
    EXPECT_TRUE(g.diagnostics.empty());
}

// A tap that plays a script: each open() takes the next open result, each pump() the next
// batch of events or failure.
class ScriptedTap final : public InputTap {
  public:
    struct Pump {
        std::vector<std::pair<std::uint32_t, TapPoint>> events;
        std::optional<TapFailure> failure;
        // Idle notices after the events: nothing for "resumed", else "idled" with its time.
        std::vector<std::optional<std::uint64_t>> notices = {};
    };
    std::deque<std::optional<TapFailure>> opens;
    std::deque<Pump> pumps;
    int open_calls = 0;

    std::optional<TapFailure> open() override {
        ++open_calls;
        auto next = opens.front();
        opens.pop_front();
        return next;
    }
    std::optional<TapFailure> pump(InputTapSink& sink, int) override {
        Pump next = pumps.front();
        pumps.pop_front();
        for (const auto& [type, at] : next.events) sink.on_tap_event(type, at);
        for (const auto& idle_ms : next.notices) {
            if (idle_ms) {
                sink.on_idled(*idle_ms);
            } else {
                sink.on_resumed();
            }
        }
        return next.failure;
    }
};

struct TapLoopFixture {
    FakeClock mono{kStartMono};
    std::shared_ptr<CadenceAccumulator> accumulator =
        make_cadence_accumulator(kStartWall, kStartMono);
    std::vector<std::string> lines;
    ScriptedTap* tap = nullptr;
    std::optional<CadenceTapLoop> loop;

    TapLoopFixture() {
        auto owned = std::make_unique<ScriptedTap>();
        tap = owned.get();
        loop.emplace(accumulator, std::move(owned), mono,
                     [this](const std::string& line) { lines.push_back(line); });
    }
    std::int64_t keystrokes() { return accumulator->lock()->keystrokes; }
};

const TapFailure kUnreachable{"creating the event tap failed (cannot connect: is it up?)", false};
const TapFailure kLost{"the event tap lost the X display (did it stop?)", false};

TEST(CadenceTapLoop, ReportsOncePerOutageAndRetriesEveryFewSeconds) {
    TapLoopFixture f;
    f.tap->opens = {kUnreachable, kUnreachable, std::nullopt, kUnreachable, std::nullopt};
    f.tap->pumps = {{{{10, {}}, {10, {}}}, std::nullopt}, {{{10, {}}}, kLost}, {{}, kLost}};

    // Unreachable at start: one line, then no new attempt before the retry time.
    EXPECT_EQ(f.loop->step(), CadenceTapLoop::kRetryMs);
    f.mono.advance_ms(1000);
    EXPECT_EQ(f.loop->step(), std::optional<std::uint64_t>(2000));
    EXPECT_EQ(f.tap->open_calls, 1);
    f.mono.advance_ms(2000);
    EXPECT_EQ(f.loop->step(), CadenceTapLoop::kRetryMs);  // still unreachable, still silent
    EXPECT_EQ(f.tap->open_calls, 2);
    f.mono.advance_ms(3000);
    EXPECT_EQ(f.loop->step(), std::optional<std::uint64_t>(0));
    EXPECT_TRUE(f.loop->is_open());
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], std::string("[strimlet] input.cadence: ") + kUnreachable.text + "\n");

    // Open: batches are counted; events of a batch that ends in loss still count.
    EXPECT_EQ(f.loop->step(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(f.keystrokes(), 2);
    EXPECT_EQ(f.loop->step(), CadenceTapLoop::kRetryMs);
    EXPECT_EQ(f.keystrokes(), 3);
    EXPECT_FALSE(f.loop->is_open());
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[1], std::string("[strimlet] input.cadence: ") + kLost.text + "\n");

    // The same outage stays silent; once back, a new loss is a new line.
    f.mono.advance_ms(3000);
    EXPECT_EQ(f.loop->step(), CadenceTapLoop::kRetryMs);
    f.mono.advance_ms(3000);
    EXPECT_EQ(f.loop->step(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.loop->step(), CadenceTapLoop::kRetryMs);
    EXPECT_EQ(f.lines.size(), 3u);
}

TEST(CadenceTapLoop, LastingFailureIsReportedAndEndsTheThread) {
    const TapFailure no_display{"creating the event tap failed (no display: is DISPLAY set?)",
                                true};
    const TapFailure no_record{"creating the event tap failed (no RECORD: can it be on?)", true};
    {
        TapLoopFixture f;
        f.tap->opens = {no_display};
        EXPECT_EQ(f.loop->step(), std::nullopt);
        EXPECT_EQ(
            f.lines,
            (std::vector<std::string>{"[strimlet] input.cadence: " + no_display.text + "\n"}));
    }
    {
        // A display that comes back without RECORD ends the tap; that is said even though its
        // outage was already reported.
        TapLoopFixture f;
        f.tap->opens = {std::nullopt, no_record};
        f.tap->pumps = {{{}, kLost}};
        EXPECT_EQ(f.loop->step(), std::optional<std::uint64_t>(0));
        EXPECT_EQ(f.loop->step(), CadenceTapLoop::kRetryMs);
        f.mono.advance_ms(3000);
        EXPECT_EQ(f.loop->step(), std::nullopt);
        EXPECT_EQ(f.lines.size(), 2u);
        EXPECT_EQ(f.lines.back(), "[strimlet] input.cadence: " + no_record.text + "\n");
    }
}

// An idle-notice tap: the times come from the clock as the notices are handed on, "idled" is
// dated back by its idle time, and a lost tap ends an active stretch where it was lost.
TEST(CadenceTapLoop, IdleNoticesAreDatedAndALostTapEndsTheActiveStretch) {
    TapLoopFixture f;
    f.tap->opens = {std::nullopt};
    f.tap->pumps = {{{}, std::nullopt, {std::nullopt}},
                    {{}, std::nullopt, {2000}},
                    {{}, std::nullopt, {std::nullopt}},
                    {{}, kLost, {}}};
    EXPECT_EQ(f.loop->step(), std::optional<std::uint64_t>(0));  // open
    f.mono.advance_ms(1000);
    EXPECT_EQ(f.loop->step(), std::optional<std::uint64_t>(0));  // watch began at 1 s
    f.mono.advance_ms(4000);
    EXPECT_EQ(f.loop->step(), std::optional<std::uint64_t>(0));  // idle since 3 s
    f.mono.advance_ms(5000);
    EXPECT_EQ(f.loop->step(), std::optional<std::uint64_t>(0));  // back at 10 s
    f.mono.advance_ms(3000);
    EXPECT_EQ(f.loop->step(), CadenceTapLoop::kRetryMs);  // lost at 13 s
    f.mono.advance_ms(7000);
    auto guard = f.accumulator->lock();
    EXPECT_EQ(guard->presence, UserPresence::unknown);
    ASSERT_TRUE(guard->last_activity_at.has_value());
    EXPECT_EQ(*guard->last_activity_at, mono_at(13));
    // 3 s to 10 s, then 13 s to 20 s; the stretch from the start to 1 s is too short.
    EXPECT_NEAR(idle_seconds(*guard, mono_at(20)), 7.0 + 7.0, 1e-9);
    EXPECT_EQ(guard->keystrokes, 0);
}

}  // namespace
}  // namespace strimlet
