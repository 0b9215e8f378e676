// The cost of one front window snapshot against a live X display (DISPLAY must name one with
// a window in front; bench/window_focus_cost.sh starts a virtual desktop for it), as the poll
// loop pays it each tick:
//   FrontWindowTick_unchanged  the display reported no change: one read of the socket
//   FrontWindowTick_afresh     a change was reported just before: both pipelined stages, the
//                              /proc reads and the text work
// Reports the median and the 99th percentile of single ticks in microseconds.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/clock.hpp"
#include "platform/linux/x11/x11_display.hpp"

namespace strimlet {
namespace {

double percentile(std::vector<double> samples, double q) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return samples[index];
}

// A second client that changes a property of the root window, as a window manager does when
// the active window changes, and waits until the server has handled it: the change is then
// reported to the observer's connection before its next tick.
class RootChanger {
  public:
    RootChanger() : c_(xcb_connect(nullptr, &screen_)) {
        if (xcb_connection_has_error(c_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const char name[] = "STRIMLET_BENCH_CHANGE";
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr);
        if (atom != nullptr) atom_ = atom->atom;
        std::free(atom);
    }
    ~RootChanger() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_) && atom_ != XCB_NONE; }

    void change() {
        ++value_;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom_, XCB_ATOM_CARDINAL, 32, 1,
                            &value_);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

  private:
    int screen_ = 0;
    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t atom_ = XCB_NONE;
    std::uint32_t value_ = 0;
};

void front_window_ticks(benchmark::State& state, bool after_change) {
    Clock& clock = system_monotonic_clock();
    // With the desktop database, as the observer runs: a tick after a change includes the lookup.
    ConnectResult connected = connect_x11_display(clock, start_desktop_app_resolver());
    RootChanger changer;
    if (!connected || !changer.ok()) {
        state.SkipWithError(connected ? "cannot open a second connection to the display"
                                      : connected.error().text.c_str());
        return;
    }
    DisplaySession& display = **connected;
    if (display.read_front_window(add_millis(clock.now(), kTickBudgetMs)).status !=
        DisplayRead::Status::window) {
        state.SkipWithError("no application window is in front on this display");
        return;
    }
    std::vector<double> micros;
    micros.reserve(100'000);
    std::size_t not_window = 0;
    for (auto _ : state) {
        if (after_change) changer.change();
        const auto start = std::chrono::steady_clock::now();
        DisplayRead read = display.read_front_window(add_millis(clock.now(), kTickBudgetMs));
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read);
        // A loaded machine may hold the server past the budget; such ticks are counted.
        not_window += read.status == DisplayRead::Status::window ? 0 : 1;
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["ticks_without_window"] = static_cast<double>(not_window);
}

void FrontWindowTick_unchanged(benchmark::State& state) { front_window_ticks(state, false); }
void FrontWindowTick_afresh(benchmark::State& state) { front_window_ticks(state, true); }

BENCHMARK(FrontWindowTick_unchanged)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(FrontWindowTick_afresh)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
}  // namespace strimlet
