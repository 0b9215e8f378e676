// The poll period of a source without change notices: the loop steps once a period, each step
// reads the clock with its snapshot, so sessions measure whole periods and every line names the
// period it was sampled at; a period of 0 steps back to back.
#include <gtest/gtest.h>

#include <vector>

#include "case_names.hpp"
#include "fakes.hpp"
#include "main/observe.hpp"
#include "protocol/timestamp.hpp"

namespace strimlet {
namespace {

using testing::FakeClock;
using testing::MemoryOutput;
using testing::window;

// Plays a script of windows and notes the clock at each snapshot.
class TimedSource final : public FrontWindowSource {
  public:
    TimedSource(FakeClock& clock, std::vector<FrontWindow> script)
        : clock_(clock), script_(std::move(script)) {}
    std::optional<FrontWindow> poll_front_window_meta() override {
        taken_at.push_back(clock_.now());
        if (next_ >= script_.size()) return std::nullopt;
        return script_[next_++];
    }
    std::vector<Instant> taken_at;

  private:
    FakeClock& clock_;
    std::vector<FrontWindow> script_;
    std::size_t next_ = 0;
};

Instant plus_ms(Instant t, std::int64_t ms) {
    FakeClock c(t);
    c.advance_ms(ms);
    return c.now();
}

class PollPeriod : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(PollPeriod, SessionsMeasureStepsOnePeriodApartAndNameThePeriod) {
    const std::uint64_t period = GetParam();
    const auto p = static_cast<std::int64_t>(period);
    const Instant start{1'741'183'620, 500'000'000};
    FakeClock clock(start);
    TimedSource source(clock, {window(10, "Terminal", "com.apple.Terminal"),
                               window(10, "Terminal", "com.apple.Terminal"),
                               window(20, "Google Chrome", "com.google.Chrome"),
                               window(30, "Code", "com.microsoft.VSCode")});
    MemoryOutput out;
    RunConfig config;
    config.poll_ms = period;
    ObserveDriver driver(config, HeaderValues{"dev_1", "ws", std::nullopt, 2}, "secret", out.output,
                         source, nullptr, clock);

    // As the loop runs a polled source: one period passes, then a step.
    for (int i = 0; i < 4; ++i) {
        clock.advance_ms(p);
        ASSERT_TRUE(driver.step().ok());
    }

    // Each snapshot is taken at the clock reading its step uses.
    ASSERT_EQ(source.taken_at.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(source.taken_at[i], plus_ms(start, p * (i + 1)));

    const auto events = out.events();
    ASSERT_EQ(events.size(), 4u);
    const auto& close_terminal = events[0]["payload"]["data"];
    const auto& open_chrome = events[1]["payload"]["data"];
    const auto& close_chrome = events[2]["payload"]["data"];
    const auto& open_code = events[3]["payload"]["data"];
    EXPECT_EQ(close_terminal["application_bundle_id"], "com.apple.Terminal");
    EXPECT_EQ(close_terminal["focus_started_at"], format_timestamp(plus_ms(start, p)));
    EXPECT_EQ(close_terminal["focus_ended_at"], format_timestamp(plus_ms(start, 3 * p)));
    EXPECT_EQ(close_terminal["duration_ms"], 2 * p);
    EXPECT_EQ(open_chrome["application_bundle_id"], "com.google.Chrome");
    EXPECT_EQ(open_chrome["focus_started_at"], close_terminal["focus_ended_at"]);
    EXPECT_FALSE(open_chrome.contains("duration_ms"));
    EXPECT_EQ(close_chrome["duration_ms"], p);
    EXPECT_EQ(open_code["application_bundle_id"], "com.microsoft.VSCode");
    for (const auto& e : events) {
        EXPECT_EQ(e["payload"]["sampling"]["interval_ms"], period);
        EXPECT_EQ(e["payload"]["kind"], "window.focus");
    }
}

INSTANTIATE_TEST_SUITE_P(Periods, PollPeriod, ::testing::Values(250u, 7u, 1000u, 0u), CaseName{});

}  // namespace
}  // namespace strimlet
