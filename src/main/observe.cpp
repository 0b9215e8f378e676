#include "main/observe.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/child_registry.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"
#include "file_access/watcher_thread.hpp"
#include "input_cadence/flush.hpp"
#include "input_cadence/tap_thread.hpp"
#include "main/control_input.hpp"
#include "main/identity.hpp"
#include "main/loop_wait.hpp"
#include "meeting_presence/audio_probe.hpp"
#include "meeting_presence/meeting_aliases.hpp"
#include "platform/platform.hpp"
#include "protocol/timestamp.hpp"
#include "window_focus/front_window_source.hpp"
#include "window_focus/front_window_text.hpp"

namespace strimlet {

ObserveDriver::ObserveDriver(const RunConfig& config, HeaderValues header, std::string secret,
                             SharedOutput output, FrontWindowSource& source, AudioProbe* audio,
                             Clock& wall)
    : header_(std::move(header)),
      secret_(std::move(secret)),
      poll_ms_(config.poll_ms),
      output_(std::move(output)),
      source_(source),
      audio_(audio),
      wall_(wall) {
    if (config.enable_meeting_presence) {
        tracker_.emplace(config.poll_ms, platform_meeting_aliases());
    }
}

Result<void> ObserveDriver::step_meeting(const std::optional<FrontWindow>& front, Instant now) {
    const FrontAppSnapshot* snapshot = front ? &front->snapshot : nullptr;
    static const std::optional<std::string> no_title;
    const std::optional<std::string>& title = front ? front->window_title : no_title;
    // The flag is only written into observations: with no meeting open and none in front there
    // is nothing to write it into, and the sound server is left alone.
    const bool audio_active =
        audio_ != nullptr && tracker_->needs_audio(snapshot, title) && audio_->probe_audio_active();
    const auto observations =
        tracker_->on_poll(snapshot, title, now, audio_active, header_.device_id,
                          header_.workspace_id, header_.session_id, header_.consent_tier);
    for (const auto& observation : observations) {
        auto envelope = observation.to_envelope(header_.resource(), format_timestamp(now));
        if (!envelope) return envelope.error();
        if (auto written = emit_json(*output_, *envelope); !written) return written;
    }
    return {};
}

Result<void> ObserveDriver::step() {
    const Instant now = wall_.now();
    std::optional<FrontWindow> front = source_.poll_front_window_meta();
    if (front) front = shown_front_window(std::move(*front));
    if (tracker_) {
        if (auto r = step_meeting(front, now); !r) return r;
    }
    if (!front) return {};
    return step_focus_session(focus_, front->snapshot, now,
                              FocusStepContext{secret_, header_, poll_ms_, *output_});
}

std::optional<std::int64_t> ObserveDriver::heartbeat_in_ms() {
    if (!tracker_) return std::nullopt;
    const std::optional<Instant> due = tracker_->next_heartbeat_at();
    if (!due) return std::nullopt;
    return millis_between(wall_.now(), *due);
}

Result<void> ObserveDriver::finish(Instant now) {
    if (tracker_ && tracker_->in_session()) {
        const bool audio_active = audio_ != nullptr && audio_->probe_audio_active();
        if (auto ending =
                tracker_->end_session(now, audio_active, header_.device_id, header_.workspace_id,
                                      header_.session_id, header_.consent_tier)) {
            auto envelope = ending->to_envelope(header_.resource(), format_timestamp(now));
            if (!envelope) return envelope.error();
            if (auto written = emit_json(*output_, *envelope); !written) return written;
        }
    }
    return close_focus_session(focus_, now, FocusStepContext{secret_, header_, poll_ms_, *output_});
}

namespace {

constexpr const char* kUnknownOptionPrefix = "[strimlet] unknown option ignored: ";

// A Git run ended at a stop is killed at once; this bounds only one stuck in the kernel.
constexpr std::chrono::milliseconds kChildEndBound{2000};

// The end of a run that did not fail on its own: the file changes seen before the stop, then
// the closing lines after them, as far as the output takes them; then no further line from any
// thread and no child left. Success only for a stop the host asked for with all of it written.
Result<void> finish_run(const StopRequest& stop, ObserveDriver& driver,
                        const std::shared_ptr<CadenceFlush>& cadence,
                        const std::shared_ptr<FileAccessStop>& files, OutputLock& output) {
    const Instant stopped_at = system_wall_clock().now();
    // A host that is gone takes no line: there is nothing to wait for.
    if (files && stop.cause == StopRequest::Cause::signal) {
        const auto asked = std::chrono::steady_clock::now();
        files->request(asked + kStopGitWait);
        (void)files->wait_done(asked + kStopFileWait);
    }
    Result<void> written = driver.finish(stopped_at);
    // After a failed line the output takes no more.
    if (written && cadence) written = cadence->finish();
    hold_output_until_exit(output);
    // Counted with the output held: no line is being written.
    const std::size_t unwritten = files ? files->unwritten() : 0;
    end_all_children(kChildEndBound);
    if (!written) {
        if (unwritten == 0) return written;
        return Error{written.error().text + "; " + unwritten_changes_text(unwritten)};
    }
    if (stop.cause == StopRequest::Cause::host_gone) {
        return Error{std::string("the host is gone: ") + stop.why};
    }
    if (unwritten > 0) {
        return Error{
            "the stop could not write everything it owed: " + unwritten_changes_text(unwritten) +
            " (standard output took them too slowly, or failed)"};
    }
    return {};
}

// How the main loop ended: a stop to finish, or a failure that ends the process.
struct LoopEnd {
    std::optional<StopRequest> stop;
    Result<void> failure;
};

// The main loop: sleeps in poll(2) until something a step reads may have changed (the source's
// descriptors or its due time, the meeting's heartbeat, a poll period for a source without
// change notices), a stop is asked for, or standard output loses its reader; then runs the same
// step as ever. Nothing wakes it while nothing happens.
LoopEnd run_main_loop(ObserveDriver& driver, FrontWindowSource& source, StopLatch& latch,
                      int stop_fd) {
    Clock& monotonic = system_monotonic_clock();
    // Until the first read the source is waited on as one without notices: the first snapshot
    // comes one poll period after start-up, whatever the source.
    Instant last_read = monotonic.now();
    bool read_once = false;
    int output_fd = STDOUT_FILENO;
    for (;;) {
        const SourceWait source_wait = read_once ? source.wait_for_change() : SourceWait{};
        const Instant now = monotonic.now();
        LoopWaitPlan plan = plan_loop_wait(
            source_wait, LoopTimers{now, last_read, driver.poll_ms(), driver.heartbeat_in_ms()},
            stop_fd, output_fd);
        const int ready = ::poll(plan.fds.data(), static_cast<nfds_t>(plan.fds.size()),
                                 loop_wait_timeout(plan, now));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt,
                    Error{"the main loop cannot wait for changes: " + os_error_text(errno)}};
        }
        const LoopWake wake = read_loop_wake(plan, monotonic.now());
        if (wake.output_gone && !latch.requested()) {
            if (!check_reader_present(STDOUT_FILENO)) {
                latch.request(StopRequest{StopRequest::Cause::host_gone, 0, kNoReader});
            } else {
                // Reported once and gone: it is looked at before each step instead, so a
                // descriptor that keeps reporting cannot keep the loop awake.
                output_fd = -1;
            }
        }
        if (auto stop = latch.requested()) return {stop, {}};
        if (!wake.step) continue;
        if (output_fd < 0 && !check_reader_present(STDOUT_FILENO)) {
            latch.request(StopRequest{StopRequest::Cause::host_gone, 0, kNoReader});
            continue;
        }
        if (wake.source_fired) {
            pollfd stop{stop_fd, POLLIN, 0};
            while (::poll(&stop, 1, kSettleMs) < 0 && errno == EINTR) {
            }
            if (auto stopped = latch.requested()) return {stopped, {}};
        }
        last_read = monotonic.now();
        read_once = true;
        if (auto r = driver.step(); !r) return {std::nullopt, r};
    }
}

}  // namespace

Result<void> run_observe(int argc, char** argv, const HostLink& host) {
    const EnvLookup env = process_environment();
    const std::optional<std::string> home = usable_home(env("HOME"));

    RunConfig config;
    const std::vector<std::string> unknown = scan_options(
        std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), home, config);
    for (const std::string& option : unknown) {
        write_diagnostic(kUnknownOptionPrefix + repair_utf8(option) + "\n");
    }

    auto latch = std::make_shared<StopLatch>();
    spawn_signal_thread(latch, host);
    // A write that finds no reader asks for the stop at once, so the other threads' lost
    // lines are not each reported while the process ends.
    SharedOutput output = make_output_lock(std::make_unique<FdLineSink>(STDOUT_FILENO, [latch] {
        latch->request(StopRequest{StopRequest::Cause::host_gone, 0, kNoReader});
    }));
    spawn_detached("control input", [output] { run_control_input(output, STDIN_FILENO); });

    auto dir = tavik_dir(home);
    if (!dir) return dir.error();
    auto device_id = load_or_create_device_id(*dir);
    if (!device_id) return device_id.error();
    dir = tavik_dir(home);
    if (!dir) return dir.error();
    auto secret = load_or_create_hmac_secret(*dir);
    if (!secret) return secret.error();

    read_environment(env, config);
    HeaderValues header{*device_id, config.workspace_id, config.session_id, config.consent_tier};

    std::shared_ptr<FileAccessStop> file_stop;
    if (config.enable_file_access) {
        // Our own files are looked at now: a host that sends our output into a watched folder
        // must not see each line come back as a change.
        FileAccessRuntime runtime{*device_id,
                                  config.workspace_id,
                                  config.session_id,
                                  kConsentRevision,
                                  config.poll_ms,
                                  config.consent_tier,
                                  ObserverFiles::of_this_process(*dir)};
        FileAccessSeams seams;
        seams.stop = file_stop = std::make_shared<FileAccessStop>();
        latch->count_unwritten_with([file_stop] { return file_stop->unwritten(); });
        // Once the process is ending, a lost line is the fatal line's business.
        seams.diagnose = [latch](const std::string& line) {
            if (!latch->requested()) write_diagnostic(line);
        };
        spawn_detached("file.access watcher",
                       [roots = choose_watch_list(config, home), runtime = std::move(runtime),
                        output, seams = std::move(seams)]() mutable {
                           file_access_thread_body(std::move(roots), std::move(runtime),
                                                   std::move(output), std::move(seams));
                       });
    }

    std::shared_ptr<CadenceFlush> cadence;
    if (config.enable_input_cadence) {
        // The first window starts at these two readings, before either thread runs.
        const Instant wall = system_wall_clock().now();
        const Instant mono = system_monotonic_clock().now();
        std::shared_ptr<CadenceAccumulator> accumulator = make_cadence_accumulator(wall, mono);
        spawn_cadence_tap_thread(accumulator);
        cadence = spawn_cadence_flush_thread(
            accumulator, header, config.cadence_window_secs,
            make_cadence_emit(header.device_id, header.workspace_id, output, system_wall_clock()));
    }

    std::unique_ptr<FrontWindowSource> source = make_front_window_source();
    std::unique_ptr<AudioProbe> audio;
    if (config.enable_meeting_presence) audio = make_audio_probe();

    ObserveDriver driver(config, header, std::move(*secret), output, *source, audio.get(),
                         system_wall_clock());
    const Result<int> stop_fd = latch->wake_descriptor();
    if (!stop_fd) return stop_fd.error();
    const LoopEnd end = run_main_loop(driver, *source, *latch, *stop_fd);
    if (!end.stop) return end.failure;
    return finish_run(*end.stop, driver, cadence, file_stop, *output);
}

}  // namespace strimlet
