#include "common/safe_file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace strimlet {
namespace {

using Outcome = SafeFileRead::Outcome;

SafeFileRead failure(Outcome outcome, int errnum) {
    SafeFileRead out;
    out.outcome = outcome;
    out.errnum = errnum;
    return out;
}

Outcome open_failure(int errnum) {
    switch (errnum) {
        case ENOENT:
        case ENOTDIR:
            return Outcome::missing;
        case ELOOP:  // O_NOFOLLOW met a link as the last component
            return Outcome::link;
        case ENXIO:  // a socket, or a device without its driver
            return Outcome::not_regular;
        default:
            return Outcome::failed;
    }
}

// Reads up to `max_bytes` and one byte more, to tell a file that fits from one that does not.
void read_bounded(int fd, std::size_t max_bytes, SafeFileRead& out) {
    char buf[4096];
    for (;;) {
        const std::size_t room = max_bytes + 1 - out.bytes.size();
        const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out = failure(Outcome::failed, errno);
            return;
        }
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
        if (out.bytes.size() > max_bytes) {
            out.bytes.clear();
            out.outcome = Outcome::too_large;
            return;
        }
    }
    out.outcome = Outcome::read;
}

}  // namespace

SafeFileRead safe_read_file(const std::string& path, std::size_t max_bytes, FinalLink final_link) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (final_link == FinalLink::refuse) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failure(open_failure(errno), errno);

    SafeFileRead out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out = failure(Outcome::failed, errno);
    } else {
        out.owner_uid = st.st_uid;
        out.mode = st.st_mode & 07777;
        if (!S_ISREG(st.st_mode)) {
            out.outcome = Outcome::not_regular;
        } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
            out.outcome = Outcome::too_large;
        } else {
            read_bounded(fd, max_bytes, out);
            out.owner_uid = st.st_uid;
            out.mode = st.st_mode & 07777;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace strimlet
