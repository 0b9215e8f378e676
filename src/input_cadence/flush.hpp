// The cadence flush: once per window, close the window in progress, turn it into one
// input.cadence observation and hand it to the emit callback, which writes it as one line.
// One line is written per window, also when nothing happened in it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/thread.hpp"
#include "input_cadence/accumulator.hpp"
#include "output/line_writer.hpp"
#include "output/observation_header.hpp"
#include "protocol/observations.hpp"

namespace strimlet {

// Flush thread, once per closed window (or the thread that stops the run, for the last one);
// blocks for as long as the write takes. Returns why the line could not be written: a lost line
// is never silent.
using CadenceEmit = std::function<Result<void>(const InputCadenceObservation&)>;

// Where a flush says that its line was lost; the flush thread has no caller to tell.
using CadenceDiagnose = std::function<void(const std::string& line)>;

// The driver's emit callback: its own copies of the two identifiers for the capture resource
// and a share of the output lock. Its timestamp comes from `wall` at the time of writing.
CadenceEmit make_cadence_emit(std::string device_id, std::string workspace_id, SharedOutput output,
                              Clock& wall);

// The window length in milliseconds for the sampling policy: saturating, and at least 1.
std::uint64_t cadence_interval_ms(std::uint64_t window_secs);

class CadenceFlush {
  public:
    CadenceFlush(std::shared_ptr<CadenceAccumulator> accumulator, HeaderValues header,
                 std::uint64_t window_secs, CadenceEmit emit, Clock& wall, Clock& monotonic,
                 CadenceDiagnose diagnose = write_diagnostic);

    // One flush without its sleep: read the two clocks, close the window under the accumulator
    // lock, then build and emit its observation without the lock. A line that could not be
    // written is said on standard error ("[strimlet] input.cadence emit: ..."), and the next
    // window tries again. With a poisoned lock nothing is closed or written. After finish() it
    // does nothing. Flush thread; blocks for the lock and for the callback's write.
    void step();

    // The last flush, at a stop: the window so far is closed at this moment and written like
    // any other, and no window follows it. A flush in progress writes its line first. Returns
    // why the last line could not be written, for the stop to end with. Any thread; blocks as
    // step() does.
    Result<void> finish();

    // The sleep before each flush, in whole seconds, at least 1.
    std::uint64_t sleep_secs() const { return window_secs_; }

  private:
    Result<void> flush_now();

    // One flush at a time, from closing the window to writing its line: a stop never takes a
    // window between the two, which would lose the line of the one before.
    std::mutex turn_;
    bool finished_ = false;
    std::shared_ptr<CadenceAccumulator> accumulator_;
    HeaderValues header_;
    std::uint64_t window_secs_;
    std::uint64_t interval_ms_;
    CadenceEmit emit_;
    CadenceDiagnose diagnose_;
    Clock& wall_;
    Clock& monotonic_;
};

// Starts the cadence flush thread (detached). The sleep starts after the previous window's
// line has been written, so windows drift later by the time each flush takes. The flush is
// shared with the caller, who may finish() it at a stop.
std::shared_ptr<CadenceFlush> spawn_cadence_flush_thread(
    std::shared_ptr<CadenceAccumulator> accumulator, HeaderValues header, std::uint64_t window_secs,
    CadenceEmit emit);

}  // namespace strimlet
