#include "output/line_writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace strimlet {

Result<void> FdLineSink::write_line(std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{os_error_text(errno)};
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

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
