#include "main/control_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.hpp"

namespace strimlet {

void ControlInput::handle_line(std::string_view line) {
    // A line that is not UTF-8 is garbage, not a reason to stop listening.
    if (!is_valid_utf8(line)) return;
    if (trim_unicode_whitespace(line) != "ping") return;
    // Failures of the reply are the host's business (it closed its end); keep reading.
    (void)emit_raw_line(*output_, "pong\n");
}

void ControlInput::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t feed = bytes.find('\n');
        const std::string_view part = bytes.substr(0, feed);
        if (!discarding_) {
            pending_.append(part);
            if (pending_.size() > kMaxLineBytes) {
                discarding_ = true;
                pending_.clear();
                pending_.shrink_to_fit();
            }
        }
        if (feed == std::string_view::npos) return;
        if (!discarding_) handle_line(pending_);
        pending_.clear();
        discarding_ = false;
        bytes.remove_prefix(feed + 1);
    }
}

void ControlInput::finish() {
    if (!discarding_ && !pending_.empty()) handle_line(pending_);
    pending_.clear();
    discarding_ = false;
}

namespace {

// Event-loop hosts hand over a non-blocking pipe or socket; its empty moments are not the end
// of input. Returns false when the descriptor itself is no longer usable.
bool wait_readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&pfd, 1, -1)) < 0 && errno == EINTR) {
    }
    return ready == 1 && (pfd.revents & POLLNVAL) == 0;
}

}  // namespace

void run_control_input(SharedOutput output, int fd) {
    ControlInput input(std::move(output));
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_readable(fd)) continue;
            break;
        }
        if (n <= 0) break;
        input.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    input.finish();
}

}  // namespace strimlet
