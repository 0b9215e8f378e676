// The cost of one front window snapshot against a live wlroots compositor (WAYLAND_DISPLAY must
// name one with a window in front; bench/wayland_focus_cost.sh starts a headless sway for it),
// as the poll loop pays it each tick when nothing changed: one poll of the socket with a zero
// timeout, then the kept read. Reports the median and the 99th percentile in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/clock.hpp"
#include "platform/linux/wayland/wayland_connection.hpp"
#include "platform/linux/wayland/wlroots_toplevels.hpp"

namespace strimlet {
namespace {

double percentile(std::vector<double> samples, double q) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return samples[index];
}

void WaylandTick_unchanged(benchmark::State& state) {
    Clock& clock = system_monotonic_clock();
    const Instant deadline = add_millis(clock.now(), kReconnectIntervalMs);
    auto connection = WaylandConnection::open(deadline, clock);
    if (!connection) {
        state.SkipWithError(connection.error().text.c_str());
        return;
    }
    ConnectResult session = start_wlroots_session(std::move(*connection), deadline, clock, nullptr);
    if (!session) {
        state.SkipWithError(session.error().text.c_str());
        return;
    }
    DisplaySession& display = **session;
    if (display.read_front_window(add_millis(clock.now(), kTickBudgetMs)).status !=
        DisplayRead::Status::window) {
        state.SkipWithError("no application window is in front on this compositor");
        return;
    }
    std::vector<double> micros;
    micros.reserve(100'000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        DisplayRead read = display.read_front_window(add_millis(clock.now(), kTickBudgetMs));
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read);
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    state.counters["median_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
}

BENCHMARK(WaylandTick_unchanged)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
}  // namespace strimlet
