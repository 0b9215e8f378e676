// The cadence tap thread: keeps the platform's input tap open and feeds what it captures into
// the accumulator. A tap that fails is reported once per outage and opened again every few
// seconds, so windows get counts again when the display comes back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "input_cadence/accumulator.hpp"
#include "input_cadence/input_tap.hpp"

namespace strimlet {

inline constexpr const char* kCadenceDiagnosticPrefix = "[strimlet] input.cadence: ";

// Counts captured events into the accumulator through tap_dispatch, and notes the compositor's
// idle notices. Each time is read from the monotonic clock before the lock is taken; with a
// poisoned lock the event or notice is dropped.
class AccumulatorTapSink final : public InputTapSink {
  public:
    AccumulatorTapSink(std::shared_ptr<CadenceAccumulator> accumulator, Clock& monotonic)
        : accumulator_(std::move(accumulator)), monotonic_(monotonic) {}
    void on_tap_event(std::uint32_t event_type, TapPoint location) override {
        tap_dispatch(*accumulator_, monotonic_, event_type, location);
    }
    void on_resumed() override;
    void on_idled(std::uint64_t idle_ms) override;
    // Tap thread, when the tap is lost: what the compositor said no longer holds.
    void on_lost();

  private:
    std::shared_ptr<CadenceAccumulator> accumulator_;
    Clock& monotonic_;
};

class CadenceTapLoop {
  public:
    // Never more often than this does a lost or unreachable tap try to open again.
    static constexpr std::uint64_t kRetryMs = 3000;
    // One turn waits until input comes or the capture is lost, however long that is: nothing
    // else is due on this thread while the tap is open (idle time is worked out from the times
    // of the inputs when a window closes), and a periodic return would wake an idle machine
    // for nothing.
    static constexpr int kWaitMs = -1;

    // `report` receives whole diagnostic lines, line feed included.
    using Report = std::function<void(const std::string& line)>;

    CadenceTapLoop(std::shared_ptr<CadenceAccumulator> accumulator, std::unique_ptr<InputTap> tap,
                   Clock& monotonic, Report report);

    // One turn of the tap thread: open the tap when it is closed and its retry time has come,
    // or count one batch of captured input. Returns how many milliseconds to pause before the
    // next turn, or nothing when the tap can never capture and the thread should end. Blocks
    // until input or a loss while the tap is open, and for the time connecting takes while not.
    std::optional<std::uint64_t> step();

    bool is_open() const { return open_; }

  private:
    std::optional<std::uint64_t> try_open(Instant now);
    std::uint64_t note_failure(const TapFailure& failure, Instant now);

    AccumulatorTapSink sink_;
    std::unique_ptr<InputTap> tap_;
    Clock& monotonic_;
    Report report_;
    bool open_ = false;
    bool outage_reported_ = false;
    std::optional<Instant> next_attempt_;
};

// Starts the cadence tap thread (detached) with its share of the accumulator. The platform's
// tap is made and opened on that thread.
void spawn_cadence_tap_thread(std::shared_ptr<CadenceAccumulator> accumulator);

}  // namespace strimlet
