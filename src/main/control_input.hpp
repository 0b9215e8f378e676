// Control input: the host writes "ping" lines to standard input and gets "pong" back, under
// the output lock so a reply never lands inside an event line. Every other line is ignored.
#pragma once

#include <string>
#include <string_view>

#include "output/line_writer.hpp"

namespace strimlet {

class ControlInput {
  public:
    // A line longer than this cannot be a command; its bytes are dropped up to the next line
    // feed so a host that floods standard input cannot grow the observer's memory.
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;

    explicit ControlInput(SharedOutput output) : output_(std::move(output)) {}

    // One step: the bytes of one read. Whole lines are handled at once, in order.
    void feed(std::string_view bytes);
    // End of input: a final line without a line feed is still handled.
    void finish();

    // Handles one line, line feed included or not.
    void handle_line(std::string_view line);

  private:
    SharedOutput output_;
    std::string pending_;
    bool discarding_ = false;
};

// The thread body: reads standard input until its end or a read error.
void run_control_input(SharedOutput output, int fd);

}  // namespace strimlet
