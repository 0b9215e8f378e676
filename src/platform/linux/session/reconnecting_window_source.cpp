/*
 * Keeps one display session for the front window source and makes a new one after each outage.
 * ThreadedConnector runs every connection attempt on a detached thread, which stores its outcome
 * in a shared Slot and writes one byte to the slot's pipe. The main loop polls the pipe's read
 * end, which wait_for_change hands out, and collects the outcome with take_finished. Each tick,
 * ReconnectingWindowSource first calls ensure_session, which takes a finished attempt or starts
 * the next one, and then read_session, which turns the session's read into a snapshot. A long
 * silence or a lost connection drops the session through begin_outage.
 */
#include "platform/linux/session/reconnecting_window_source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "common/thread.hpp"

namespace strimlet {

ThreadedConnector::Slot::Slot() {
    int ends[2];
    // Without the pipe the main loop asks the attempt at short intervals instead.
    if (::pipe(ends) != 0) return;
    // Close-on-exec keeps the ends out of child programs. Non-blocking ends keep finish from ever
    // stalling on the write, and let the drain loop in take_finished stop once the pipe is empty.
    for (int fd : ends) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    read_end = ends[0];
    write_end = ends[1];
}

ThreadedConnector::Slot::~Slot() {
    for (int fd : {read_end, write_end}) {
        if (fd >= 0) ::close(fd);
    }
}

// Runs on the attempt's thread, or on the main thread for a handed-over first outcome. The result
// is stored under the mutex before the byte is written. The write's outcome is ignored: the byte
// only wakes a poll, and take_finished reads the stored result.
void ThreadedConnector::Slot::finish(ConnectResult result) {
    std::lock_guard<std::mutex> lock(mutex);
    finished.emplace(std::move(result));
    if (write_end >= 0) {
        const char byte = 1;
        (void)!::write(write_end, &byte, 1);
    }
}

ThreadedConnector::ThreadedConnector(std::function<ConnectResult()> connect,
                                     std::optional<ConnectResult> first)
    : connect_(std::move(connect)), first_(std::move(first)) {}

void ThreadedConnector::begin_attempt() {
    std::shared_ptr<Slot> slot = slot_;
    // Moving from an optional leaves it engaged, so it is reset. Without the reset, every later
    // attempt would hand over the emptied first session instead of spawning a thread.
    if (first_) {
        std::optional<ConnectResult> first = std::move(first_);
        first_.reset();
        slot->finish(std::move(*first));
        return;
    }
    // The lambda holds its own copies of the slot and of connect_. A thread that outlives the
    // connector therefore still writes into live memory.
    spawn_detached("window.focus connect", [slot, connect = connect_] { slot->finish(connect()); });
}

std::optional<ConnectResult> ThreadedConnector::take_finished() {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    // The outcome is taken and the pipe drained under the slot's mutex, which finish also holds
    // while it writes. A byte is therefore never left behind for an outcome that was already
    // taken. The drain makes the read end stop being readable, so the next poll does not wake for
    // nothing.
    std::optional<ConnectResult> out = std::move(slot_->finished);
    slot_->finished.reset();
    if (out && slot_->read_end >= 0) {
        char byte;
        while (::read(slot_->read_end, &byte, 1) == 1) {
        }
    }
    return out;
}

int ThreadedConnector::finished_descriptor() const { return slot_->read_end; }

ReconnectingWindowSource::ReconnectingWindowSource(std::unique_ptr<DisplayConnector> connector,
                                                   Clock& monotonic, DiagnosticSink diagnostics)
    : connector_(std::move(connector)),
      monotonic_(monotonic),
      diagnostics_(std::move(diagnostics)) {
    // The interval to the next attempt counts from this first attempt.
    last_attempt_ = monotonic_.now();
    connector_->begin_attempt();
    attempt_running_ = true;
}

// Each call drops the session and its late state. Only the first call of an outage writes its
// line, because in_outage_ is cleared only when a session is made. With kReconnectIntervalMs at
// 3000, the line says "every 3 s".
void ReconnectingWindowSource::begin_outage(const std::string& what) {
    session_.reset();
    late_since_.reset();
    last_answer_.reset();
    if (in_outage_) return;
    in_outage_ = true;
    diagnostics_(kWindowFocusDiagnostic + what +
                 "; no window is seen until it is back (trying again every " +
                 std::to_string(kReconnectIntervalMs / 1000) + " s)\n");
}

bool ReconnectingWindowSource::ensure_session(Instant now) {
    if (session_) return true;
    if (attempt_running_) {
        std::optional<ConnectResult> finished = connector_->take_finished();
        if (finished) {
            attempt_running_ = false;
            if (finished->ok()) {
                session_ = std::move(finished->value());
                in_outage_ = false;
                return true;
            }
            begin_outage(finished->error().text);
        }
    }
    // A failed attempt does not trigger another one at once. For example, an attempt that begins
    // at t=0 and fails at t=500 is followed by the first tick at or after t=3000.
    if (!attempt_running_ && millis_between(last_attempt_, now) >= kReconnectIntervalMs) {
        last_attempt_ = now;
        connector_->begin_attempt();
        attempt_running_ = true;
    }
    return false;
}

std::optional<FrontWindow> ReconnectingWindowSource::read_session(Instant now) {
    // The deadline is the tick's start plus kTickBudgetMs, so one read waits at most 100 ms.
    DisplayRead read = session_->read_front_window(add_millis(now, kTickBudgetMs));
    switch (read.status) {
        case DisplayRead::Status::window:
            late_since_.reset();
            last_answer_ = read.window;
            return std::move(read.window);
        case DisplayRead::Status::none:
            late_since_.reset();
            last_answer_.reset();
            return std::nullopt;
        case DisplayRead::Status::late:
            // A busy server may miss one tick's budget; only a long silence counts as an outage.
            if (!late_since_) {
                late_since_ = now;
            } else if (millis_between(*late_since_, now) >= kReconnectIntervalMs) {
                begin_outage(read.failure + " for " + std::to_string(kReconnectIntervalMs / 1000) +
                             " s, so its connection was dropped");
                return std::nullopt;
            }
            // A late answer says nothing about the desktop: what was in front stays in front,
            // so a short pause of the server does not cut a meeting or a focus session.
            return last_answer_;
        case DisplayRead::Status::lost:
            begin_outage(read.failure);
            return std::nullopt;
    }
    return std::nullopt;
}

SourceWait ReconnectingWindowSource::wait_for_change() {
    if (session_) {
        SourceWait wait = session_->wait_for_change();
        if (late_since_) {
            // The answer shows on the session's descriptors; a silence that lasts until this
            // moment is an outage, read then even if nothing came.
            const Instant silence_ends = add_millis(*late_since_, kReconnectIntervalMs);
            // For example, if the session is due at t=5000 and the server went silent at t=1000,
            // the wait ends at t=4000, when the silence becomes an outage.
            wait.due = wait.due ? std::min(*wait.due, silence_ends) : silence_ends;
        }
        return wait;
    }
    SourceWait wait;
    wait.polled = false;
    // There are three cases without a session. If no attempt is running, the wait lasts until the
    // next one is due. If the connector has a descriptor, the wait is on it. Otherwise the attempt
    // is asked again every kAttemptCheckMs.
    if (!attempt_running_) {
        wait.due = add_millis(last_attempt_, kReconnectIntervalMs);
    } else if (const int fd = connector_->finished_descriptor(); fd >= 0) {
        wait.descriptors.push_back(WaitDescriptor{fd, POLLIN});
    } else {
        wait.due = add_millis(monotonic_.now(), kAttemptCheckMs);
    }
    return wait;
}

std::optional<FrontWindow> ReconnectingWindowSource::poll_front_window_meta() {
    const Instant now = monotonic_.now();
    if (!ensure_session(now)) return std::nullopt;
    return read_session(now);
}

}  // namespace strimlet
