#include "common/thread.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace strimlet {

void write_diagnostic(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void spawn_detached(const char* activity, std::function<void()> body) {
    try {
        std::thread([activity, body = std::move(body)]() noexcept {
            try {
                body();
            } catch (const std::exception& e) {
                write_diagnostic(std::string("[strimlet] ") + activity + ": " + e.what() + "\n");
            } catch (...) {
                write_diagnostic(std::string("[strimlet] ") + activity + ": unknown failure\n");
            }
        }).detach();
    } catch (const std::system_error& e) {
        write_diagnostic(std::string("[strimlet] failed to spawn thread: ") + e.what() + "\n");
        std::abort();
    }
}

}  // namespace strimlet
