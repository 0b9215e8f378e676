#include "output/line_writer.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace strimlet {

namespace {

constexpr const char* kReaderGoneText = "standard output has no reader any more";

// Waits until `fd` takes more bytes. A condition the wait reports (no reader, an error) is
// left for the next write to name.
void wait_writable(int fd) {
    pollfd pfd{fd, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::size_t whole_lines_within(std::string_view lines, std::size_t limit) {
    if (lines.size() <= limit) return lines.size();
    const std::size_t last_feed = lines.substr(0, limit).rfind('\n');
    if (last_feed != std::string_view::npos) return last_feed + 1;
    const std::size_t first_feed = lines.find('\n');
    return first_feed == std::string_view::npos ? lines.size() : first_feed + 1;
}

Result<void> FdLineSink::write_whole(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_writable(fd_);
                continue;
            }
            const int err = errno;
            if (err == EPIPE && reader_gone_) reader_gone_();
            return Error{os_error_text(err)};
        }
        // Taking nothing while claiming success would loop for ever.
        if (n == 0) return Error{"standard output took no bytes"};
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> FdLineSink::write_line(std::string_view lines) {
    while (!lines.empty()) {
        const std::size_t take = whole_lines_within(lines, PIPE_BUF);
        if (auto written = write_whole(lines.substr(0, take)); !written) return written;
        lines.remove_prefix(take);
    }
    return {};
}

Result<void> check_reader_present(int fd) {
    pollfd pfd{fd, 0, 0};
    int ready = 0;
    while ((ready = ::poll(&pfd, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready == 1 && (pfd.revents & (POLLERR | POLLHUP)) != 0) return Error{kReaderGoneText};
    return {};
}

void hold_output_until_exit(OutputLock& output) { output.hold_until_exit(); }

SharedOutput make_output_lock(std::unique_ptr<LineSink> sink) {
    return std::make_shared<OutputLock>(std::move(sink));
}

Result<void> emit_raw_line(OutputLock& output, std::string_view line) {
    auto guard = output.lock();
    if (guard.poisoned()) return Error{kPoisonedLockText};
    return (*guard)->write_line(line);
}

Result<void> emit_json(OutputLock& output, const TavikEventEnvelopeV2& envelope) {
    std::string line;
    line.reserve(512);
    envelope.write_to(line);
    line += '\n';
    return emit_raw_line(output, line);
}

}  // namespace strimlet
