#include "platform/linux/pulse_audio_probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>

#include "common/thread.hpp"
#include "platform/linux/pulse_library.hpp"
#include "platform/linux/x11/x11_connect.hpp"

namespace strimlet {

PulseAudioProbe::PulseAudioProbe(Clock& monotonic, PulseProbeTiming timing)
    : clock_(monotonic), timing_(timing) {}

PulseAudioProbe::~PulseAudioProbe() {
    if (context_ != nullptr) {
        pulse_->context_disconnect(context_);
        pulse_->context_unref(context_);
    }
    if (loop_ != nullptr) pulse_->mainloop_free(loop_);
}

bool PulseAudioProbe::probe_audio_active() {
    const Instant started = clock_.now();
    const bool active = connection_usable(started) && capture_source_running(started);
    pass_on_library_log();
    return active;
}

// What the library logged during this probe, as the observer's own lines.
void PulseAudioProbe::pass_on_library_log() {
    if (pulse_ == nullptr || pulse_->log_fd < 0) return;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(pulse_->log_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const std::string_view bytes(buf, static_cast<std::size_t>(n));
        for (const std::string& line : log_lines_.feed(bytes)) write_diagnostic(line);
    }
}

// Connects when there is no connection (and the last loss is long enough ago), then gives the
// handshake what is left of this probe's budget. A handshake may span several ticks.
bool PulseAudioProbe::connection_usable(Instant now) {
    if (context_ == nullptr && !start_connecting(now)) return false;
    return wait_until_ready(now);
}

bool PulseAudioProbe::library_loaded() {
    if (pulse_ != nullptr) return true;
    const Result<PulseLibrary>& library = pulse_library();
    if (!library) {
        if (!library_reported_) {
            library_reported_ = true;
            write_diagnostic("[strimlet] meeting.presence: " + library.error().text +
                             "; until then the microphone is reported as not in use\n");
        }
        return false;
    }
    pulse_ = &*library;
    return true;
}

bool PulseAudioProbe::start_connecting(Instant now) {
    if (!library_loaded()) return false;
    if (dropped_at_ && millis_between(*dropped_at_, now) < timing_.reconnect_gap_ms) return false;
    // Making a context reads the server's address from the X display, if one is named: not
    // while another thread connects to it (the next probe tries again).
    std::unique_lock<std::mutex> connecting = try_hold_x11_connect_lock();
    if (!connecting.owns_lock()) return false;
    if (loop_ == nullptr) loop_ = pulse_->mainloop_new();
    if (loop_ != nullptr)
        context_ = pulse_->context_new(pulse_->mainloop_get_api(loop_), "strimlet");
    if (context_ == nullptr) {
        dropped_at_ = now;
        return false;
    }
    connect_started_ = now;
    // NOAUTOSPAWN: an observer must never be the one that starts a sound server. Without it,
    // libpulse launches one for a non-root user who has none running, wherever its client
    // configuration allows autospawn.
    const bool refused =
        pulse_->context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0;
    connecting.unlock();
    if (refused) {
        drop_connection(now);
        return false;
    }
    return true;
}

bool PulseAudioProbe::wait_until_ready(Instant started) {
    for (;;) {
        const pa_context_state_t state = pulse_->context_get_state(context_);
        if (state == PA_CONTEXT_READY) return true;
        const Instant now = clock_.now();
        // A failed or terminated context never recovers, and one whose handshake never
        // finishes belongs to a server that does not answer: start afresh later.
        if (!PA_CONTEXT_IS_GOOD(state) ||
            millis_between(connect_started_, now) >= timing_.silence_limit_ms) {
            drop_connection(now);
            return false;
        }
        if (!iterate_until(started)) return false;
    }
}

// One request lists every source; the server answers with one reply per source and an end.
bool PulseAudioProbe::capture_source_running(Instant started) {
    query_ = SourceQuery{};
    pa_operation* op = pulse_->context_get_source_info_list(context_, &on_source_info, this);
    if (op == nullptr) {
        drop_connection(clock_.now());
        return false;
    }
    while (!query_.answered && pulse_->operation_get_state(op) == PA_OPERATION_RUNNING &&
           iterate_until(started)) {
    }
    // A server too slow for this tick: the reply, if it ever comes, must find no callback.
    if (pulse_->operation_get_state(op) == PA_OPERATION_RUNNING) pulse_->operation_cancel(op);
    pulse_->operation_unref(op);
    note_answer(query_.answered, started);
    return query_.answered && query_.running;
}

// A busy server often answers late once, and keeps its connection. One that stays silent is
// given up: requests to a server that no longer reads would pile up in this process.
void PulseAudioProbe::note_answer(bool answered, Instant started) {
    if (answered) {
        unanswered_since_.reset();
    } else if (!unanswered_since_) {
        unanswered_since_ = started;
    } else if (const Instant now = clock_.now();
               millis_between(*unanswered_since_, now) >= timing_.silence_limit_ms) {
        drop_connection(now);
    }
}

// One bounded turn of the main loop: prepare, poll with what is left of the budget, dispatch.
// False when the budget is spent or the loop fails.
bool PulseAudioProbe::iterate_until(Instant started) {
    const std::int64_t left_us = budget_left_us(started);
    if (left_us <= 0) return false;
    const int timeout_us =
        static_cast<int>(std::min<std::int64_t>(left_us, std::numeric_limits<int>::max()));
    if (pulse_->mainloop_prepare(loop_, timeout_us) < 0) return false;
    if (pulse_->mainloop_poll(loop_) < 0) return false;
    return pulse_->mainloop_dispatch(loop_) >= 0;
}

std::int64_t PulseAudioProbe::budget_left_us(Instant started) {
    const Instant now = clock_.now();
    const std::int64_t elapsed_us =
        (now.sec - started.sec) * 1'000'000 + (now.nsec - started.nsec) / 1000;
    return timing_.wait_budget_ms * 1000 - elapsed_us;
}

void PulseAudioProbe::drop_connection(Instant now) {
    pulse_->context_disconnect(context_);
    pulse_->context_unref(context_);
    context_ = nullptr;
    dropped_at_ = now;
    unanswered_since_.reset();
}

void PulseAudioProbe::on_source_info(pa_context*, const pa_source_info* info, int eol, void* self) {
    SourceQuery& query = static_cast<PulseAudioProbe*>(self)->query_;
    // A monitor names the sink it listens to; a capture source names none.
    if (info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX &&
        info->state == PA_SOURCE_RUNNING) {
        query.running = true;
    }
    // eol is 1 after the last source and negative when the server refused the request.
    if (eol != 0) query.answered = true;
}

}  // namespace strimlet
