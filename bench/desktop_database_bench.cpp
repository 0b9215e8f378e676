// The desktop database on this machine: how long reading every desktop entry takes (at start
// and on each change of an applications folder, never on a tick), the heap it holds, and one
// lookup as a focus switch makes it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "platform/linux/desktop/desktop_app_resolver.hpp"

namespace strimlet {
namespace {

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_LoadDatabase(benchmark::State& state) {
    const std::vector<std::string> folders = application_folders_from_environment();
    std::size_t entries = 0, files = 0, held = 0;
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        DesktopDatabase db = load_desktop_database(folders);
        held = heap_in_use() - before;
        entries = db.size();
        files = db.files_offered();
        benchmark::DoNotOptimize(db);
    }
    state.counters["applications"] = static_cast<double>(entries);
    state.counters["files"] = static_cast<double>(files);
    state.counters["heap_KiB"] = static_cast<double>(held) / 1024.0;
}
BENCHMARK(BM_LoadDatabase)->Unit(benchmark::kMillisecond);

// The worst lookup: a window whose ids match nothing, so every step of the order is tried.
void BM_ResolveUnknownWindow(benchmark::State& state) {
    const DesktopDatabase db = load_desktop_database(application_folders_from_environment());
    const WindowAppIds ids{"org.example.Nothing", "org.example.nothing", "org.example.Sandbox",
                           "com.apple.Terminal",  "strimlet-terminal",   "xterm"};
    for (auto _ : state) benchmark::DoNotOptimize(resolve_window_app(db, ids));
}
BENCHMARK(BM_ResolveUnknownWindow);

void BM_ResolveByStartupWmClass(benchmark::State& state) {
    const DesktopDatabase db = load_desktop_database(application_folders_from_environment());
    const WindowAppIds ids{std::nullopt, std::nullopt, std::nullopt, "XTerm", "xterm", "xterm"};
    for (auto _ : state) benchmark::DoNotOptimize(resolve_window_app(db, ids));
}
BENCHMARK(BM_ResolveByStartupWmClass);

}  // namespace
}  // namespace strimlet
