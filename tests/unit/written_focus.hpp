// What the observer writes about a window some source handed to the core: the window is in front
// for one tick, then another one, so the first window's closing line is written. The tests of
// every source family feed their own hostile texts through it, so each shows what reaches a line.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fakes.hpp"
#include "main/observe.hpp"

namespace strimlet::testing {

inline nlohmann::json written_focus_data(FrontWindow front) {
    RunConfig config;
    MemoryOutput out;
    ScriptedWindowSource source;
    FakeClock clock;
    ObserveDriver driver(
        config, HeaderValues{"dev_1", config.workspace_id, config.session_id, config.consent_tier},
        "secret", out.output, source, nullptr, clock);
    source.push(std::move(front));
    source.push(window(999'999, "other", "org.example.Other"));
    EXPECT_TRUE(driver.step().ok());
    clock.advance_ms(250);
    EXPECT_TRUE(driver.step().ok());
    const auto events = out.events();
    EXPECT_EQ(events.size(), 2u);
    if (events.empty()) return {};
    return events.front()["payload"]["data"];
}

// An application id of 3,000 characters that opens with a terminal's title escape and holds a
// control character after every letter, as `foot -a` takes it.
inline std::string hostile_app_id() {
    std::string id = "\x1b]0;x\x07";
    for (int i = 0; i < 1497; ++i) id += "\xc3\xa9\x01";  // é, then SOH
    return id;
}
// What is left of it: the printable characters, cut within 255 bytes at a character boundary
// (the 255th byte would split an é).
inline std::string hostile_app_id_as_written() {
    std::string id = "]0;x";
    for (int i = 0; i < 125; ++i) id += "\xc3\xa9";
    return id;
}

}  // namespace strimlet::testing
