#include "platform/linux/session/reconnecting_window_source.hpp"

#include "common/thread.hpp"

namespace strimlet {
ThreadedConnector::ThreadedConnector(std::function<ConnectResult()> connect,
                                     std::optional<ConnectResult> first)
    : connect_(std::move(connect)), first_(std::move(first)) {}

void ThreadedConnector::begin_attempt() {
    std::shared_ptr<Slot> slot = slot_;
    if (first_) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->finished = std::move(first_);
        first_.reset();
        return;
    }
    spawn_detached("window.focus connect", [slot, connect = connect_] {
        ConnectResult result = connect();
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->finished.emplace(std::move(result));
    });
}

std::optional<ConnectResult> ThreadedConnector::take_finished() {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    std::optional<ConnectResult> out = std::move(slot_->finished);
    slot_->finished.reset();
    return out;
}

ReconnectingWindowSource::ReconnectingWindowSource(std::unique_ptr<DisplayConnector> connector,
                                                   Clock& monotonic, DiagnosticSink diagnostics)
    : connector_(std::move(connector)),
      monotonic_(monotonic),
      diagnostics_(std::move(diagnostics)) {
    last_attempt_ = monotonic_.now();
    connector_->begin_attempt();
    attempt_running_ = true;
}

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
    if (!attempt_running_ && millis_between(last_attempt_, now) >= kReconnectIntervalMs) {
        last_attempt_ = now;
        connector_->begin_attempt();
        attempt_running_ = true;
    }
    return false;
}

std::optional<FrontWindow> ReconnectingWindowSource::read_session(Instant now) {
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

std::optional<FrontWindow> ReconnectingWindowSource::poll_front_window_meta() {
    const Instant now = monotonic_.now();
    if (!ensure_session(now)) return std::nullopt;
    return read_session(now);
}

}  // namespace strimlet
