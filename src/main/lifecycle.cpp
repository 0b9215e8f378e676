#include "main/lifecycle.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/child_registry.hpp"
#include "common/thread.hpp"
#include "platform/platform.hpp"

namespace strimlet {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t signal_thread_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    sigaddset(&set, host_gone_signal());
    return set;
}

void set_disposition(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // SA_NOCLDWAIT from the host would make every child unreapable
    ::sigaction(signo, &action, nullptr);
}

// Standard error may be a full pipe no one reads: the last line waits a moment at most.
void write_last_words(const std::string& line) {
    pollfd pfd{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&pfd, 1, 100) == 1 && (pfd.revents & POLLOUT) != 0) write_diagnostic(line);
}

// The stop has been asked for; the main thread is writing the closing lines. Signals that
// come meanwhile stay pending and change nothing. When the grace runs out, the process ends
// here: every write to a pipe is whole lines of at most PIPE_BUF bytes, which a pipe takes
// whole or not at all, so no half line is left behind.
[[noreturn]] void end_after_grace(StopLatch& latch) {
    std::this_thread::sleep_for(kStopGrace);
    end_all_children(std::chrono::milliseconds{1000});
    const std::size_t unwritten = latch.unwritten();
    std::string line = "[strimlet] fatal: the stop did not finish within " +
                       std::to_string(kStopGrace.count()) +
                       " s: standard output took no more lines (is the host still reading it?)";
    if (unwritten > 0) line += "; " + unwritten_changes_text(unwritten);
    write_last_words(line + "\n");
    ::_exit(1);
}

void signal_thread_body(const std::shared_ptr<StopLatch>& latch, HostLink host) {
    const sigset_t set = signal_thread_set();
    for (;;) {
        int got = 0;
        if (::sigwait(&set, &got) != 0) continue;
        if (got == host_gone_signal()) {
            // Sent when the thread that started us ends, which need not be the whole host.
            if (::getppid() == host.parent) continue;
            latch->request(StopRequest{StopRequest::Cause::host_gone, got, kParentEnded});
        } else {
            latch->request(StopRequest{StopRequest::Cause::signal, got});
        }
        end_after_grace(*latch);
    }
}

}  // namespace

int host_gone_signal() { return SIGUSR2; }

std::string unwritten_changes_text(std::size_t changes) {
    return std::to_string(changes) + (changes == 1 ? " file change" : " file changes") +
           " seen before the stop not written";
}

StopLatch::StopLatch() {
    int ends[2];
    if (::pipe(ends) != 0) {
        wake_error_ = errno;
        return;
    }
    // Non-blocking, so a request never waits on the pipe; close-on-exec, so no Git run keeps it.
    for (int fd : ends) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wake_read_ = ends[0];
    wake_write_ = ends[1];
}

StopLatch::~StopLatch() {
    for (int fd : {wake_read_, wake_write_}) {
        if (fd >= 0) ::close(fd);
    }
}

Result<int> StopLatch::wake_descriptor() const {
    if (wake_read_ < 0) {
        return Error{"cannot open the pipe that wakes the main loop at a stop: " +
                     os_error_text(wake_error_)};
    }
    return wake_read_;
}

void StopLatch::count_unwritten_with(std::function<std::size_t()> count) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_unwritten_ = std::move(count);
}

std::size_t StopLatch::unwritten() {
    std::function<std::size_t()> count;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count = count_unwritten_;
    }
    return count ? count() : 0;
}

void StopLatch::request(StopRequest request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (request_) return;
        request_ = request;
    }
    // Written once and never read: the descriptor stays readable for the rest of the run.
    if (wake_write_ >= 0) {
        const char byte = 1;
        (void)!::write(wake_write_, &byte, 1);
    }
}

std::optional<StopRequest> StopLatch::requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

HostLink take_known_start_state() {
    mark_inherited_descriptors_cloexec();
    set_disposition(SIGPIPE, SIG_IGN);
    set_disposition(SIGCHLD, SIG_DFL);
    // Default dispositions, so a stop signal the host had ignored is still taken, and the
    // same on every system (an ignored signal may be dropped even while blocked).
    for (int s : kStopSignals) set_disposition(s, SIG_DFL);
    set_disposition(host_gone_signal(), SIG_DFL);
    // Every thread inherits this mask: the stop signals reach only the signal thread.
    const sigset_t set = signal_thread_set();
    ::pthread_sigmask(SIG_SETMASK, &set, nullptr);

    HostLink host;
    host.parent = ::getppid();
    // A parent that ended before the request would never send its signal: look again after.
    if (request_signal_on_parent_exit(host_gone_signal())) {
        host.gone_at_start = ::getppid() != host.parent;
    }
    return host;
}

void spawn_signal_thread(std::shared_ptr<StopLatch> latch, HostLink host) {
    if (host.gone_at_start)
        latch->request(StopRequest{StopRequest::Cause::host_gone, 0, kParentEnded});
    spawn_detached("signals",
                   [latch = std::move(latch), host] { signal_thread_body(latch, host); });
}

}  // namespace strimlet
