// The one path by which lines reach standard output: each line is built whole, line feed
// included, before the output lock is taken, and the lock is held only for the write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/poison_lock.hpp"
#include "common/result.hpp"
#include "protocol/envelope.hpp"

namespace strimlet {

// Where whole lines go. write_line is called with the output lock held and one or more whole
// lines, each with its line feed; it blocks for as long as the write takes and returns the
// operating system's error when the write fails.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual Result<void> write_line(std::string_view line_with_feed) = 0;
};

// Writes straight to a file descriptor (standard output in the program): one write call per
// call where the kernel allows, resumed after partial writes and signals. Nothing is buffered,
// so a returned line has reached the host's pipe.
class FdLineSink final : public LineSink {
public:
    explicit FdLineSink(int fd) : fd_(fd) {}
    Result<void> write_line(std::string_view line_with_feed) override;

private:
    int fd_;
};

using OutputLock = PoisonLock<std::unique_ptr<LineSink>>;
using SharedOutput = std::shared_ptr<OutputLock>;

SharedOutput make_output_lock(std::unique_ptr<LineSink> sink);

// Serialises, then writes the envelope as one line under the output lock.
Result<void> emit_json(OutputLock& output, const TavikEventEnvelopeV2& envelope);

// Writes preformatted whole lines (each with its line feed) under the output lock, at once.
Result<void> emit_raw_line(OutputLock& output, std::string_view line_with_feed);

}  // namespace strimlet
