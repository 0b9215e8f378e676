#include "input_cadence/flush.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "common/thread.hpp"
#include "protocol/timestamp.hpp"

namespace strimlet {
namespace {

constexpr const char* kCadenceKind = "input.cadence";
constexpr const char* kCadencePolicy = "cadence_window";
constexpr const char* kEmitPrefix = "[strimlet] input.cadence emit: ";

}  // namespace

CadenceEmit make_cadence_emit(std::string device_id, std::string workspace_id, SharedOutput output,
                              Clock& wall) {
    return [device_id = std::move(device_id), workspace_id = std::move(workspace_id),
            output = std::move(output), &wall](const InputCadenceObservation& observation) {
        const std::string timestamp = format_timestamp(wall.now());
        auto envelope =
            observation.to_envelope(capture_resource(device_id, workspace_id), timestamp);
        if (!envelope) return Result<void>(envelope.error());
        return emit_json(*output, *envelope);
    };
}

std::uint64_t cadence_interval_ms(std::uint64_t window_secs) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (window_secs == 0) return 1;
    if (window_secs > kMax / 1000) return kMax;
    return window_secs * 1000;
}

CadenceFlush::CadenceFlush(std::shared_ptr<CadenceAccumulator> accumulator, HeaderValues header,
                           std::uint64_t window_secs, CadenceEmit emit, Clock& wall,
                           Clock& monotonic, CadenceDiagnose diagnose)
    : accumulator_(std::move(accumulator)),
      header_(std::move(header)),
      window_secs_(window_secs == 0 ? 1 : window_secs),
      interval_ms_(cadence_interval_ms(window_secs)),
      emit_(std::move(emit)),
      diagnose_(std::move(diagnose)),
      wall_(wall),
      monotonic_(monotonic) {}

void CadenceFlush::step() {
    std::lock_guard<std::mutex> turn(turn_);
    if (finished_) return;
    // This window's line is lost; the next window tries again.
    if (auto written = flush_now(); !written) diagnose_(kEmitPrefix + written.error().text + "\n");
}

Result<void> CadenceFlush::finish() {
    std::lock_guard<std::mutex> turn(turn_);
    if (finished_) return {};
    finished_ = true;
    return flush_now();
}

Result<void> CadenceFlush::flush_now() {
    const Instant wall = wall_.now();
    const Instant mono = monotonic_.now();
    std::optional<InputCadenceData> data;
    {
        auto guard = accumulator_->lock();
        if (guard.poisoned()) return {};
        data = finalize_and_reset(*guard, wall, mono, wall_, monotonic_);
    }
    // The accumulator lock is released before the callback takes the output lock.
    return emit_(header_.observation(kCadenceKind, kCadencePolicy, interval_ms_, std::move(*data)));
}

std::shared_ptr<CadenceFlush> spawn_cadence_flush_thread(
    std::shared_ptr<CadenceAccumulator> accumulator, HeaderValues header, std::uint64_t window_secs,
    CadenceEmit emit) {
    auto flush = std::make_shared<CadenceFlush>(std::move(accumulator), std::move(header),
                                                window_secs, std::move(emit), system_wall_clock(),
                                                system_monotonic_clock());
    spawn_detached("input.cadence flush", [flush] {
        for (;;) {
            sleep_for_seconds(flush->sleep_secs());
            flush->step();
        }
    });
    return flush;
}

}  // namespace strimlet
