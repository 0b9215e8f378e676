// The per-event costs of the focus path: serialising one window.focus envelope, and one
// workspace classification plus process-name hash.
#include <benchmark/benchmark.h>

#include "protocol/observations.hpp"
#include "protocol/timestamp.hpp"
#include "window_focus/process_name_hash.hpp"
#include "window_focus/workspace.hpp"

namespace strimlet {
namespace {

WindowFocusObservation closing_observation() {
    WindowFocusObservation o;
    o.kind = "window.focus";
    o.consent_tier = 2;
    o.device_id = "dev_5d0c2f9e8a7b4c1d9e3f2a6b7c8d9e0f";
    o.workspace_id = "pilot-local";
    o.session_id = "s-42";
    o.sampling = SamplingPolicy{"realtime", 250};
    o.data.application_bundle_id = "com.apple.Terminal";
    o.data.process_name_hash = std::string(64, 'a');
    o.data.focus_started_at = "2025-03-05T14:07:09.042Z";
    o.data.focus_ended_at = "2025-03-05T14:08:10.500Z";
    o.data.duration_ms = 61458;
    o.data.workspace_context = WorkspaceContext::terminal;
    return o;
}

void BM_SerialiseWindowFocusEnvelope(benchmark::State& state) {
    const WindowFocusObservation prototype = closing_observation();
    const std::string resource = capture_resource(prototype.device_id, prototype.workspace_id);
    for (auto _ : state) {
        WindowFocusObservation o = prototype;
        auto env =
            TavikEventEnvelopeV2::window_focus(resource, "2025-03-05T14:08:10.500Z", std::move(o));
        std::string line;
        env->write_to(line);
        line += '\n';
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_SerialiseWindowFocusEnvelope);

void BM_ClassifyAndHash(benchmark::State& state) {
    const std::string secret(32, '\x5a');
    const std::optional<std::string> bundle = "com.example.Editor";
    for (auto _ : state) {
        auto context = classify_workspace(bundle, "Example Editor Helper");
        auto hash = process_name_hmac(secret, "Example Editor Helper");
        benchmark::DoNotOptimize(context);
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_ClassifyAndHash);

}  // namespace
}  // namespace strimlet
