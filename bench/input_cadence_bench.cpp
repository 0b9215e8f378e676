// The cost of tap_dispatch per event, the work that sits in front of every key press and
// pointer movement of the display: one monotonic clock read, one uncontended lock, the count.
#include <benchmark/benchmark.h>

#include "common/clock.hpp"
#include "input_cadence/accumulator.hpp"

namespace strimlet {
namespace {

std::shared_ptr<CadenceAccumulator> fresh_accumulator() {
    return make_cadence_accumulator(system_wall_clock().now(), system_monotonic_clock().now());
}

void BM_TapDispatchMovement(benchmark::State& state) {
    auto accumulator = fresh_accumulator();
    Clock& mono = system_monotonic_clock();
    double x = 0.0;
    for (auto _ : state) {
        tap_dispatch(*accumulator, mono, tap_event::kMouseMoved, TapPoint{x, x * 0.5});
        x += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TapDispatchMovement);

// Key presses append activity times, so this includes the occasional halving of the list.
void BM_TapDispatchKeyPress(benchmark::State& state) {
    auto accumulator = fresh_accumulator();
    Clock& mono = system_monotonic_clock();
    for (auto _ : state) tap_dispatch(*accumulator, mono, tap_event::kKeyDown, TapPoint{});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TapDispatchKeyPress);

void BM_TapDispatchClick(benchmark::State& state) {
    auto accumulator = fresh_accumulator();
    Clock& mono = system_monotonic_clock();
    for (auto _ : state) tap_dispatch(*accumulator, mono, tap_event::kLeftMouseDown, TapPoint{});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TapDispatchClick);

// Types that are not counted still pay for the clock and the lock.
void BM_TapDispatchIgnored(benchmark::State& state) {
    auto accumulator = fresh_accumulator();
    Clock& mono = system_monotonic_clock();
    for (auto _ : state) tap_dispatch(*accumulator, mono, 28, TapPoint{});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TapDispatchIgnored);

}  // namespace
}  // namespace strimlet
