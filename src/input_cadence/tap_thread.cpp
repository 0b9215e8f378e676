#include "input_cadence/tap_thread.hpp"

#include <algorithm>
#include <utility>

#include "common/thread.hpp"
#include "platform/platform.hpp"

namespace strimlet {

void AccumulatorTapSink::on_resumed() {
    const Instant at = monotonic_.now();
    auto guard = accumulator_->lock();
    if (guard.poisoned()) return;
    note_resumed(*guard, at);
}

void AccumulatorTapSink::on_idled(std::uint64_t idle_ms) {
    const Instant now = monotonic_.now();
    // No idle stretch of a real session comes near the 64-bit range of milliseconds.
    const auto ms = static_cast<std::int64_t>(std::min<std::uint64_t>(idle_ms, 1ULL << 62));
    auto guard = accumulator_->lock();
    if (guard.poisoned()) return;
    note_idled(*guard, add_millis(now, -ms));
}

void AccumulatorTapSink::on_lost() {
    const Instant at = monotonic_.now();
    auto guard = accumulator_->lock();
    if (guard.poisoned()) return;
    note_presence_lost(*guard, at);
}

CadenceTapLoop::CadenceTapLoop(std::shared_ptr<CadenceAccumulator> accumulator,
                               std::unique_ptr<InputTap> tap, Clock& monotonic, Report report)
    : sink_(std::move(accumulator), monotonic),
      tap_(std::move(tap)),
      monotonic_(monotonic),
      report_(std::move(report)) {}

// One line per outage: a display that stays away would otherwise repeat the same line every
// few seconds for as long as it is gone. A lasting failure is always said, since it ends the
// tap for the rest of the run.
std::uint64_t CadenceTapLoop::note_failure(const TapFailure& failure, Instant now) {
    // A compositor that is gone sends no notice that input stopped: an active stretch would
    // otherwise last for as long as the outage does.
    if (open_) sink_.on_lost();
    open_ = false;
    if (!outage_reported_ || failure.lasting) {
        report_(std::string(kCadenceDiagnosticPrefix) + failure.text + "\n");
        outage_reported_ = true;
    }
    next_attempt_ = add_millis(now, static_cast<std::int64_t>(kRetryMs));
    return kRetryMs;
}

std::optional<std::uint64_t> CadenceTapLoop::try_open(Instant now) {
    if (next_attempt_ && now < *next_attempt_) {
        const std::int64_t left = millis_between(now, *next_attempt_);
        return static_cast<std::uint64_t>(left > 0 ? left : 1);
    }
    const std::optional<TapFailure> failure = tap_->open();
    if (!failure) {
        open_ = true;
        outage_reported_ = false;
        return 0;
    }
    const std::uint64_t pause = note_failure(*failure, now);
    if (failure->lasting) return std::nullopt;
    return pause;
}

std::optional<std::uint64_t> CadenceTapLoop::step() {
    if (!open_) return try_open(monotonic_.now());
    const std::optional<TapFailure> failure = tap_->pump(sink_, kWaitMs);
    if (!failure) return 0;
    const std::uint64_t pause = note_failure(*failure, monotonic_.now());
    if (failure->lasting) return std::nullopt;
    return pause;
}

void spawn_cadence_tap_thread(std::shared_ptr<CadenceAccumulator> accumulator) {
    spawn_detached("input.cadence", [accumulator = std::move(accumulator)]() mutable {
        CadenceTapLoop loop(std::move(accumulator), make_input_tap(), system_monotonic_clock(),
                            write_diagnostic);
        for (;;) {
            const std::optional<std::uint64_t> pause = loop.step();
            if (!pause) return;
            if (*pause > 0) sleep_for_millis(*pause);
        }
    });
}

}  // namespace strimlet
