// The sound server's change notices as the audio probe follows them: which notice asks for the
// source list again, and what answer the replies leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/pulse_audio_probe.hpp"

namespace strimlet {
namespace {

// One thing the server or the connection does, in the order the subscription thread sees it.
struct Step {
    enum Kind { connected, dropped, notice, list_sent, list_not_sent, source, list_end } kind;
    PulseFacility facility = PulseFacility::other;
    bool monitor = false;
    bool running = false;
};

Step connected() { return {Step::connected}; }
Step dropped() { return {Step::dropped}; }
Step notice(PulseFacility f) { return {Step::notice, f}; }
// The thread asks for the list; `list_sent` expects a request to go out, `list_not_sent` none.
Step list_sent() { return {Step::list_sent}; }
Step list_not_sent() { return {Step::list_not_sent}; }
Step capture(bool running) { return {Step::source, PulseFacility::other, false, running}; }
Step monitor(bool running) { return {Step::source, PulseFacility::other, true, running}; }
Step list_end() { return {Step::list_end}; }

struct Case {
    std::string name;
    std::vector<Step> steps;
    bool current;
    bool running;
};

constexpr PulseFacility kSource = PulseFacility::source;
constexpr PulseFacility kOutput = PulseFacility::source_output;
constexpr PulseFacility kOther = PulseFacility::other;

// A connection whose first list showed an idle microphone and an idle monitor.
std::vector<Step> settled_idle() {
    return {connected(), list_sent(), capture(false), monitor(false), list_end()};
}

std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

TEST(CaptureSourceState, FollowsTheServersNotices) {
    const std::vector<Case> cases = {
        {"nothing known before the first list", {connected()}, false, false},
        {"first list, idle microphone", settled_idle(), true, false},
        {"first list, microphone recording",
         {connected(), list_sent(), monitor(false), capture(true), list_end()},
         true,
         true},
        {"a recording appears",
         then(settled_idle(), {notice(kOutput), list_sent(), capture(true), list_end()}), true,
         true},
        {"the recording goes",
         then(settled_idle(), {notice(kOutput), list_sent(), capture(true), list_end(),
                               notice(kOutput), list_sent(), capture(false), list_end()}),
         true, false},
        {"the source changes state (a recording uncorked)",
         then(settled_idle(), {notice(kSource), list_sent(), capture(true), list_end()}), true,
         true},
        {"only a sink's monitor runs",
         then(settled_idle(),
              {notice(kOutput), list_sent(), capture(false), monitor(true), list_end()}),
         true, false},
        {"a change noticed but not yet read", then(settled_idle(), {notice(kOutput)}), false,
         false},
        {"notices of other objects ask nothing",
         then(settled_idle(), {notice(kOther), list_not_sent()}), true, false},
        {"a change while a list is out is read by one more list",
         then(settled_idle(), {notice(kOutput), list_sent(), notice(kSource), notice(kOutput),
                               list_not_sent(), capture(true), list_end()}),
         false, true},
        {"... which then settles it",
         then(settled_idle(),
              {notice(kOutput), list_sent(), notice(kSource), capture(true), list_end(),
               list_sent(), capture(false), list_end(), list_not_sent()}),
         true, false},
        {"a refused list answers with what it showed",
         then(settled_idle(), {notice(kOutput), list_sent(), list_end()}), true, false},
        {"a lost connection forgets a running microphone",
         then(settled_idle(), {notice(kOutput), list_sent(), capture(true), list_end(), dropped(),
                               notice(kOutput), list_not_sent()}),
         false, false},
        {"a reply of a lost connection counts for nothing",
         then(settled_idle(), {notice(kOutput), list_sent(), dropped(), capture(true), list_end()}),
         false, false},
        {"a new connection reads the list afresh",
         then(settled_idle(), {notice(kOutput), list_sent(), capture(true), list_end(), dropped(),
                               connected(), list_sent(), capture(false), list_end()}),
         true, false},
    };
    for (const Case& c : cases) {
        CaptureSourceState state;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            switch (s.kind) {
                case Step::connected:
                    state.on_connected();
                    break;
                case Step::dropped:
                    state.on_disconnected();
                    break;
                case Step::notice:
                    state.on_notice(s.facility);
                    break;
                case Step::list_sent:
                    EXPECT_TRUE(state.take_list_request()) << c.name << ", step " << i;
                    break;
                case Step::list_not_sent:
                    EXPECT_FALSE(state.take_list_request()) << c.name << ", step " << i;
                    break;
                case Step::source:
                    state.on_source(s.monitor, s.running);
                    break;
                case Step::list_end:
                    state.on_list_end();
                    break;
            }
        }
        EXPECT_EQ(state.current(), c.current) << c.name;
        EXPECT_EQ(state.capture_running(), c.running) << c.name;
    }
}

}  // namespace
}  // namespace strimlet
