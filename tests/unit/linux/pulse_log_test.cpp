// The sound library's own log, as the observer passes it on: prefixed lines, each cause once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/pulse_library.hpp"

namespace strimlet {
namespace {

using Lines = std::vector<std::string>;

const std::string kPrefix = "[strimlet] meeting.presence: the PulseAudio client library says: ";
const std::string kNotOwned =
    "XDG_RUNTIME_DIR (/run/user/1000) is not owned by us (uid 0), but by uid 1000! (This could "
    "e.g. happen if you try to connect to a non-root PulseAudio as a root user, over the native "
    "protocol. Don't do that.)";

TEST(PulseLogLines, SaysARepeatedCauseOnceWithThePrefix) {
    PulseLogLines log;
    EXPECT_EQ(log.feed(kNotOwned + "\n"), Lines{kPrefix + kNotOwned + "\n"});
    // The library writes a message in pieces; every later attempt repeats it.
    for (int attempt = 0; attempt < 29; ++attempt) {
        EXPECT_EQ(log.feed(kNotOwned.substr(0, 10)), Lines{});
        EXPECT_EQ(log.feed(kNotOwned.substr(10) + "\n"), Lines{});
    }
    EXPECT_EQ(log.feed("Connection refused\nConnection refused\n"),
              Lines{kPrefix + "Connection refused\n"});
}

TEST(PulseLogLines, KeepsEveryLineOneLineAndBounded) {
    PulseLogLines log;
    EXPECT_EQ(log.feed("\x1b[1;31mred\x1b[0m\r\n   \n"), Lines{kPrefix + "[1;31mred[0m\n"});
    const Lines long_one = log.feed(std::string(5000, 'x') + "\n");
    ASSERT_EQ(long_one.size(), 1u);
    EXPECT_EQ(long_one[0], kPrefix + std::string(PulseLogLines::kMaxTextBytes, 'x') + "\n");
    // A message that never ends is taken once it passes the bound.
    EXPECT_EQ(log.feed(std::string(PulseLogLines::kMaxPartialBytes + 1, 'y')).size(), 1u);
}

TEST(PulseLogLines, StopsAfterSoManyDifferentMessages) {
    PulseLogLines log;
    std::size_t said = 0;
    for (std::size_t i = 0; i < 3 * PulseLogLines::kMaxRemembered; ++i) {
        for (const std::string& line : log.feed("message " + std::to_string(i) + "\n")) {
            EXPECT_EQ(line.rfind(kPrefix, 0), 0u) << line;
            ++said;
        }
    }
    EXPECT_EQ(said, PulseLogLines::kMaxRemembered + 1);  // the last one says the rest is not shown
}

}  // namespace
}  // namespace strimlet
