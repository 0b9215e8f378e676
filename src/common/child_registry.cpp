#include "common/child_registry.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace strimlet {
namespace {

// Reaping happens only under this lock, so a counted pid is always our own unreaped child
// (a zombie keeps its pid and its group), never a stranger that got the number later.
struct Children {
    std::mutex mutex;
    std::vector<pid_t> running;
    bool ending = false;
};

Children& children() {
    static Children* all = new Children;  // never destroyed: threads may still use it at exit
    return *all;
}

void forget(std::vector<pid_t>& running, pid_t pid) {
    running.erase(std::remove(running.begin(), running.end(), pid), running.end());
}

// Non-blocking; true once nothing is left to wait for.
bool wait_now(pid_t pid, int* status) {
    for (;;) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno != EINTR) {
            *status = SIGKILL;  // reaped by someone else: read as killed
            return true;
        }
    }
}

}  // namespace

int spawn_counted_child(const std::function<int(pid_t*)>& spawn, pid_t* pid) {
    Children& c = children();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.ending) return ECANCELED;
    const int rc = spawn(pid);
    if (rc == 0) c.running.push_back(*pid);
    return rc;
}

bool reap_counted_child(pid_t pid, int* status) {
    Children& c = children();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (std::find(c.running.begin(), c.running.end(), pid) == c.running.end()) {
        *status = SIGKILL;
        return true;
    }
    if (!wait_now(pid, status)) return false;
    forget(c.running, pid);
    return true;
}

void end_all_children(std::chrono::milliseconds bound) {
    Children& c = children();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.ending = true;
    for (const pid_t pid : c.running) {
        // Each child leads its own group; the group outlives an unreaped leader.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!c.running.empty()) {
        std::vector<pid_t> left;
        for (const pid_t pid : c.running) {
            int status = 0;
            if (!wait_now(pid, &status)) left.push_back(pid);
        }
        c.running.swap(left);
        if (c.running.empty() || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
}

}  // namespace strimlet
