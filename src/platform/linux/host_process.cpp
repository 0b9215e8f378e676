/*
 * Lets a process ask for a signal when its parent exits, and marks every descriptor above standard
 * error close-on-exec so a later exec passes none on. Marking tries close_range first, then the
 * /proc/self/fd listing, then every number below the descriptor limit.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/platform.hpp"

namespace strimlet {
namespace {

void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A negative result means the number is not open, and it is skipped; a flag already set is
    // left alone.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Older kernels (before 5.11) refuse the flag: walk what is open instead.
bool mark_listed_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips names that are not plain numbers (".", ".."), descriptors 0 to 2, and the
        // listing's own descriptor.
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
        set_cloexec(static_cast<int>(fd));
    }
    ::closedir(dir);
    return true;
}

// Without /proc (a bare container), every number up to the descriptor limit.
void mark_every_possible_descriptor() {
    rlimit limit{};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // Capped at 1 << 20 calls; a limit of 1024 marks descriptors 3 to 1023.
        top = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
    }
    for (rlim_t fd = 3; fd < top; ++fd) set_cloexec(static_cast<int>(fd));
}

}  // namespace

bool request_signal_on_parent_exit(int signo) {
    return ::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signo)) == 0;
}

void mark_inherited_descriptors_cloexec() {
    // ~0U reaches every descriptor number from 3 up.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    if (!mark_listed_descriptors()) mark_every_possible_descriptor();
}

}  // namespace strimlet
