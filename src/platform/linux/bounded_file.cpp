#include "platform/linux/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/owned_fd.hpp"

namespace strimlet {

std::optional<std::string> read_bounded_regular_file(const std::string& path, std::size_t max_bytes,
                                                     FinalLink final_link) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (final_link == FinalLink::refuse) flags |= O_NOFOLLOW;
    int raw;
    do {
        raw = ::open(path.c_str(), flags);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::nullopt;
    const Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // /proc files report size 0 and are read until their end; others must fit the bound.
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > max_bytes) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace strimlet
