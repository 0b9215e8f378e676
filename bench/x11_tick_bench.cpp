// The cost of one front window snapshot against a live X display (DISPLAY must name one with
// a window in front; bench/window_focus_cost.sh starts a virtual desktop for it): both
// pipelined stages, the /proc reads and the text work, as the poll loop pays them each tick.
// Reports the median and the 99th percentile of single ticks in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/clock.hpp"
#include "linux/x11_display.hpp"

namespace strimlet {
namespace {

double percentile(std::vector<double> samples, double q) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return samples[index];
}

void BM_FrontWindowTick(benchmark::State& state) {
    Clock& clock = system_monotonic_clock();
    ConnectResult connected = connect_x11_display(clock);
    if (!connected) {
        state.SkipWithError(connected.error().text.c_str());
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
BENCHMARK(BM_FrontWindowTick)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
}  // namespace strimlet
