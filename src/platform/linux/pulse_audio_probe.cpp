#include "platform/linux/pulse_audio_probe.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>

#include "common/thread.hpp"
#include "platform/linux/pulse_library.hpp"
#include "platform/linux/x11/x11_connect.hpp"

namespace strimlet {

void CaptureSourceState::on_connected() {
    *this = CaptureSourceState{};
    connected_ = true;
    owed_ = true;
}

void CaptureSourceState::on_disconnected() { *this = CaptureSourceState{}; }

void CaptureSourceState::on_notice(PulseFacility facility) {
    // A recording that starts, stops or is corked changes its source output and the state of
    // the source it reads; a source that appears or goes may be the one that runs.
    if (connected_ && facility != PulseFacility::other) owed_ = true;
}

bool CaptureSourceState::take_list_request() {
    if (!connected_ || !owed_ || out_) return false;
    owed_ = false;
    out_ = true;
    seen_running_ = false;
    return true;
}

void CaptureSourceState::on_source(bool monitor, bool running) {
    if (out_ && !monitor && running) seen_running_ = true;
}

void CaptureSourceState::on_list_end() {
    if (!out_) return;
    out_ = false;
    known_ = true;
    running_ = seen_running_;
}

namespace {

constexpr const char* kDiagnosticPrefix = "[strimlet] meeting.presence: ";

// The thread that holds the connection: it sleeps in poll on the connection (and on the main
// loop's wake-up pipe, through which a probe asks for a check) with no timeout while all is
// well, and with one only when something is due: a handshake or a request that must be answered
// within the silence limit, or the next connection attempt while the server is away.
class PulseSubscription {
  public:
    PulseSubscription(std::shared_ptr<PulseShared> shared, Clock& clock, PulseProbeTiming timing)
        : shared_(std::move(shared)), clock_(clock), timing_(timing) {}

    void run() {
        if (!start()) return;
        for (;;) turn();
    }

  private:
    bool start() {
        const Result<PulseLibrary>& library = pulse_library();
        if (!library) {
            write_diagnostic(kDiagnosticPrefix + library.error().text +
                             "; until then the microphone is reported as not in use\n");
            return false;
        }
        pulse_ = &*library;
        loop_ = pulse_->mainloop_new();
        if (loop_ == nullptr) {
            write_diagnostic(std::string(kDiagnosticPrefix) +
                             "the PulseAudio client library could not make its event loop (is the "
                             "process out of memory or descriptors?); the microphone is reported "
                             "as not in use\n");
            return false;
        }
        // A probe asks for a check through this descriptor, which the loop polls beside the
        // connection; it stays readable until read, so no request between two polls is lost.
        const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        pa_mainloop_api* api = pulse_->mainloop_get_api(loop_);
        if (wake_fd < 0 ||
            api->io_new(api, wake_fd, PA_IO_EVENT_INPUT, &on_wake, this) == nullptr) {
            write_diagnostic(std::string(kDiagnosticPrefix) +
                             "cannot make the wake-up descriptor of the sound server's thread (" +
                             os_error_text(errno) +
                             "); the microphone is reported as not in use\n");
            return false;
        }
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->wake_fd = wake_fd;
        return true;
    }

    void turn() {
        const Instant now = clock_.now();
        if (context_ == nullptr && attempt_due(now)) start_connecting(now);
        follow_context(now);
        send_what_is_owed(now);
        publish();
        pass_on_library_log();
        wait_and_dispatch();
    }

    bool attempt_due(Instant now) const {
        return !dropped_at_ || millis_between(*dropped_at_, now) >= timing_.reconnect_gap_ms;
    }

    void start_connecting(Instant now) {
        // Making a context reads the server's address from the X display, if one is named: not
        // while another thread connects to it (the attempt is made again after the gap).
        std::unique_lock<std::mutex> connecting = try_hold_x11_connect_lock();
        if (!connecting.owns_lock()) {
            dropped_at_ = now;
            return;
        }
        context_ = pulse_->context_new(pulse_->mainloop_get_api(loop_), "strimlet");
        if (context_ == nullptr) {
            dropped_at_ = now;
            return;
        }
        connect_started_ = now;
        subscribed_ = false;
        // NOAUTOSPAWN: an observer must never be the one that starts a sound server. Without
        // it, libpulse launches one for a non-root user who has none running, wherever its
        // client configuration allows autospawn.
        const bool refused =
            pulse_->context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0;
        connecting.unlock();
        if (refused) drop_connection(now);
    }

    // Subscribes once the handshake is done; gives up a connection that failed, or whose
    // handshake or requests the server leaves unanswered past the silence limit.
    void follow_context(Instant now) {
        if (context_ == nullptr) return;
        const pa_context_state_t state = pulse_->context_get_state(context_);
        if (!PA_CONTEXT_IS_GOOD(state)) {
            drop_connection(now);
            return;
        }
        if (state == PA_CONTEXT_READY && !subscribed_) subscribe(now);
        const std::optional<Instant> since = subscribed_ ? waiting_since_ : connect_started_;
        if (since && millis_between(*since, now) >= timing_.silence_limit_ms) drop_connection(now);
    }

    void subscribe(Instant now) {
        pulse_->context_set_subscribe_callback(context_, &on_notice, this);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                              PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
        pa_operation* op = pulse_->context_subscribe(context_, mask, nullptr, nullptr);
        if (op == nullptr) {
            drop_connection(now);
            return;
        }
        pulse_->operation_unref(op);
        subscribed_ = true;
        sources_.on_connected();
    }

    void send_what_is_owed(Instant now) {
        if (context_ == nullptr || !subscribed_) return;
        if (sources_.take_list_request()) {
            pa_operation* op =
                pulse_->context_get_source_info_list(context_, &on_source_info, this);
            if (op == nullptr) {
                drop_connection(now);
                return;
            }
            pulse_->operation_unref(op);
            note_sent(now);
        }
        bool check_wanted = false;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            std::swap(check_wanted, shared_->check_wanted);
        }
        if (check_wanted && !check_sent_at_) {
            pa_operation* op = pulse_->context_get_server_info(context_, &on_server_info, this);
            if (op == nullptr) {
                drop_connection(now);
                return;
            }
            pulse_->operation_unref(op);
            check_sent_at_ = now;
            note_sent(now);
        }
    }

    void note_sent(Instant now) {
        if (!waiting_since_) waiting_since_ = now;
    }

    // The server answers in order, so once nothing is out it has answered everything sent.
    void note_answered() {
        if (!sources_.list_out() && !check_sent_at_) waiting_since_.reset();
    }

    void publish() {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->connecting = context_ != nullptr && !subscribed_;
            shared_->ready = context_ != nullptr && subscribed_;
            shared_->current = sources_.current();
            shared_->running = sources_.capture_running();
            shared_->check_sent_at = check_sent_at_;
            if (!shared_->ready) shared_->check_wanted = false;
        }
        shared_->changed.notify_all();
    }

    // Sleeps until the server, a probe or the next due time says something.
    void wait_and_dispatch() {
        const std::optional<Instant> due = next_due();
        int timeout_us = -1;
        if (due) {
            const std::int64_t ms = std::max<std::int64_t>(0, poll_timeout_millis(clock_, *due));
            timeout_us = static_cast<int>(
                std::min<std::int64_t>(ms * 1000, std::numeric_limits<int>::max()));
        }
        if (pulse_->mainloop_prepare(loop_, timeout_us) < 0) return;
        if (pulse_->mainloop_poll(loop_) < 0) return;
        (void)pulse_->mainloop_dispatch(loop_);
    }

    std::optional<Instant> next_due() const {
        if (context_ == nullptr) {
            if (!dropped_at_) return clock_.now();
            return add_millis(*dropped_at_, timing_.reconnect_gap_ms);
        }
        if (!subscribed_) return add_millis(connect_started_, timing_.silence_limit_ms);
        if (waiting_since_) return add_millis(*waiting_since_, timing_.silence_limit_ms);
        return std::nullopt;
    }

    void drop_connection(Instant now) {
        pulse_->context_disconnect(context_);
        pulse_->context_unref(context_);
        context_ = nullptr;
        subscribed_ = false;
        dropped_at_ = now;
        waiting_since_.reset();
        check_sent_at_.reset();
        sources_.on_disconnected();
    }

    // What the library logged, as the observer's own lines.
    void pass_on_library_log() {
        if (pulse_->log_fd < 0) return;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(pulse_->log_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            const std::string_view bytes(buf, static_cast<std::size_t>(n));
            for (const std::string& line : log_lines_.feed(bytes)) write_diagnostic(line);
        }
    }

    static void on_wake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void*) {
        std::uint64_t count = 0;
        while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }

    static PulseFacility facility_of(pa_subscription_event_type_t type) {
        switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
            case PA_SUBSCRIPTION_EVENT_SOURCE:
                return PulseFacility::source;
            case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
                return PulseFacility::source_output;
            default:
                return PulseFacility::other;
        }
    }

    static void on_notice(pa_context* context, pa_subscription_event_type_t type, std::uint32_t,
                          void* self) {
        auto* me = static_cast<PulseSubscription*>(self);
        if (context == me->context_) me->sources_.on_notice(facility_of(type));
    }

    static void on_source_info(pa_context* context, const pa_source_info* info, int eol,
                               void* self) {
        auto* me = static_cast<PulseSubscription*>(self);
        if (context != me->context_) return;
        // A monitor names the sink it listens to; a capture source names none.
        if (info != nullptr) {
            me->sources_.on_source(info->monitor_of_sink != PA_INVALID_INDEX,
                                   info->state == PA_SOURCE_RUNNING);
        }
        // eol is 1 after the last source and negative when the server refused the request.
        if (eol != 0) {
            me->sources_.on_list_end();
            me->note_answered();
        }
    }

    static void on_server_info(pa_context* context, const pa_server_info*, void* self) {
        auto* me = static_cast<PulseSubscription*>(self);
        if (context != me->context_) return;
        me->check_sent_at_.reset();
        me->note_answered();
    }

    std::shared_ptr<PulseShared> shared_;
    Clock& clock_;
    PulseProbeTiming timing_;
    const PulseLibrary* pulse_ = nullptr;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool subscribed_ = false;
    Instant connect_started_{};
    std::optional<Instant> dropped_at_;
    std::optional<Instant> waiting_since_;
    std::optional<Instant> check_sent_at_;
    CaptureSourceState sources_;
    PulseLogLines log_lines_;
};

// The kept answer is still being worked out: worth a short wait.
bool settling(const PulseShared& shared) {
    return shared.connecting || (shared.ready && !shared.current);
}

}  // namespace

PulseAudioProbe::PulseAudioProbe(Clock& monotonic, PulseProbeTiming timing)
    : clock_(monotonic), timing_(timing), shared_(std::make_shared<PulseShared>()) {
    // Never told to stop: the thread and its connection live as long as the process.
    spawn_detached("meeting.presence", [shared = shared_, &monotonic, timing]() mutable {
        PulseSubscription(std::move(shared), monotonic, timing).run();
    });
}

bool PulseAudioProbe::probe_audio_active() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timing_.wait_budget_ms);
    shared_->changed.wait_until(lock, until, [this] { return !settling(*shared_); });
    const Instant now = clock_.now();
    const bool check_overdue =
        shared_->check_sent_at &&
        millis_between(*shared_->check_sent_at, now) >= timing_.wait_budget_ms;
    const bool active = shared_->ready && shared_->current && shared_->running && !check_overdue;
    // A hung server sends no notice: each probe leaves a check behind, whose answer the next
    // probe expects to have come.
    if (shared_->ready && !shared_->check_sent_at && !shared_->check_wanted) {
        shared_->check_wanted = true;
        const std::uint64_t one = 1;
        while (::write(shared_->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return active;
}

}  // namespace strimlet
