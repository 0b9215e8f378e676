// The audio probe's cost per call, against whatever server PULSE_SERVER names (the bench
// script starts a private one), plus its worst case against a socket that never answers.
// Run by bench/meeting_presence_cost.sh, which also measures the whole process.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/pulse_audio_probe.hpp"

namespace {

using strimlet::PulseAudioProbe;

// One probe per iteration over the process's one connection, as the poll loop makes them.
// Each call is timed on its own, so the counters are the median and the 99th percentile of
// single calls, not of averages. The label says what the server reported.
void BM_ProbeLiveServer(benchmark::State& state) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        state.SkipWithError("PULSE_SERVER is not set; run bench/meeting_presence_cost.sh");
        return;
    }
    PulseAudioProbe probe;
    bool active = probe.probe_audio_active();  // the connection is made by the first probe
    std::vector<double> took_us;
    took_us.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        active = probe.probe_audio_active();
        benchmark::DoNotOptimize(active);
        took_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(took_us.begin(), took_us.end());
    state.counters["median_us"] = took_us[took_us.size() / 2];
    state.counters["p99_us"] = took_us[took_us.size() * 99 / 100];
    state.SetLabel(active ? "default source running" : "default source idle");
}
BENCHMARK(BM_ProbeLiveServer)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// No server at all: a probe between reconnect attempts must cost next to nothing.
void BM_ProbeNoServer(benchmark::State& state) {
    const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/strimlet-bench/native", 1);
    {
        PulseAudioProbe probe;
        for (auto _ : state) benchmark::DoNotOptimize(probe.probe_audio_active());
    }
    if (saved.empty())
        unsetenv("PULSE_SERVER");
    else
        setenv("PULSE_SERVER", saved.c_str(), 1);
}
BENCHMARK(BM_ProbeNoServer)->Unit(benchmark::kMicrosecond);

// A listening socket nobody accepts on: the connection opens in the kernel but the handshake
// never finishes. Reports the longest single probe, which must stay under 100 ms.
void BM_ProbeUnansweringServer(benchmark::State& state) {
    const std::string path = "/tmp/strimlet-bench-mute-" + std::to_string(getpid());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 64) != 0) {
        state.SkipWithError("could not make the listening socket in /tmp");
        if (fd >= 0) close(fd);
        return;
    }
    const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    double worst_ms = 0;
    {
        PulseAudioProbe probe;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(probe.probe_audio_active());
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - t0;
            if (took.count() > worst_ms) worst_ms = took.count();
        }
    }
    state.counters["worst_ms"] = worst_ms;
    if (saved.empty())
        unsetenv("PULSE_SERVER");
    else
        setenv("PULSE_SERVER", saved.c_str(), 1);
    close(fd);
    unlink(path.c_str());
}
// Enough iterations to span a give-up and a reconnect (2 s + 3 s at 50 ms per waiting probe).
BENCHMARK(BM_ProbeUnansweringServer)->Iterations(150)->Unit(benchmark::kMillisecond);

}  // namespace
