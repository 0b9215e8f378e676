// The one path by which lines reach standard output: each line is built whole, line feed
// included, before the output lock is taken, and the lock is held only for the write.
#pragma once

#include <functional>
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

// Writes straight to a file descriptor (standard output in the program), whole lines at a
// time in writes of at most PIPE_BUF bytes where the lines allow: a pipe takes such a write
// whole or not at all, so however the process ends, the host never holds half a line. A
// descriptor the host made non-blocking is waited on until it takes more; a write that takes
// nothing is an error. Nothing is buffered, so a returned line has reached the host's pipe.
class FdLineSink final : public LineSink {
  public:
    // `reader_gone` is called (with the output lock held) when a write finds that no one reads
    // the other end any more: the host is gone, and the process is about to end.
    explicit FdLineSink(int fd, std::function<void()> reader_gone = {})
        : fd_(fd), reader_gone_(std::move(reader_gone)) {}
    Result<void> write_line(std::string_view line_with_feed) override;

  private:
    Result<void> write_whole(std::string_view bytes);

    int fd_;
    std::function<void()> reader_gone_;
};

// The longest stretch of whole lines at the start of `lines` that fits in `limit` bytes, or
// the first line alone when even that is longer.
std::size_t whole_lines_within(std::string_view lines, std::size_t limit);

// Fails when the reader of `fd` has gone (a pipe without a reader, a socket whose peer
// closed, a terminal that hung up); never blocks. Standard output of a host that died shows
// this before any line is written to it.
Result<void> check_reader_present(int fd);

using OutputLock = PoisonLock<std::unique_ptr<LineSink>>;
using SharedOutput = std::shared_ptr<OutputLock>;

SharedOutput make_output_lock(std::unique_ptr<LineSink> sink);

// Takes the output lock and keeps it until the process ends: a line in progress is finished
// first, and no thread starts another. For the very end of the process.
void hold_output_until_exit(OutputLock& output);

// Serialises, then writes the envelope as one line under the output lock.
Result<void> emit_json(OutputLock& output, const TavikEventEnvelopeV2& envelope);

// Writes preformatted whole lines (each with its line feed) under the output lock, at once.
Result<void> emit_raw_line(OutputLock& output, std::string_view line_with_feed);

}  // namespace strimlet
