#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform.hpp"

namespace strimlet {

// The system has no parent-death request; the check of standard output on every tick is what
// notices a host that is gone.
bool request_signal_on_parent_exit(int) { return false; }

void mark_inherited_descriptors_cloexec() {
    const int top = std::min(::getdtablesize(), 1 << 20);
    for (int fd = 3; fd < top; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace strimlet
