#include "platform/linux/wayland/wayland_sources.hpp"

#include <mutex>

#include "common/thread.hpp"
#include "platform/linux/wayland/wlroots_toplevels.hpp"

namespace strimlet {
namespace {

struct AttemptSlot {
    std::mutex mutex;
    std::optional<ConnectResult> finished;
};

// A new connection to the same compositor family, made away from the poll loop: a compositor
// that accepts the socket but never answers holds the attempt's thread, not the tick. The first
// session, made while choosing, is handed over as the first attempt's outcome.
class WaylandConnector final : public DisplayConnector {
  public:
    WaylandConnector(WaylandSourceCandidate candidate, ConnectResult first,
                     std::shared_ptr<const DesktopAppResolver> apps)
        : candidate_(candidate), first_(std::move(first)), apps_(std::move(apps)) {}

    void begin_attempt() override {
        std::shared_ptr<AttemptSlot> slot = slot_;
        if (first_) {
            std::lock_guard<std::mutex> lock(slot->mutex);
            slot->finished = std::move(first_);
            first_.reset();
            return;
        }
        spawn_detached("window.focus connect", [slot, candidate = candidate_, apps = apps_] {
            ConnectResult result = connect(candidate, apps);
            std::lock_guard<std::mutex> lock(slot->mutex);
            slot->finished.emplace(std::move(result));
        });
    }

    std::optional<ConnectResult> take_finished() override {
        std::lock_guard<std::mutex> lock(slot_->mutex);
        std::optional<ConnectResult> out = std::move(slot_->finished);
        slot_->finished.reset();
        return out;
    }

  private:
    static ConnectResult connect(const WaylandSourceCandidate& candidate,
                                 std::shared_ptr<const DesktopAppResolver> apps) {
        Clock& clock = system_monotonic_clock();
        const Instant deadline = add_millis(clock.now(), kReconnectIntervalMs);
        auto connection = WaylandConnection::open(deadline, clock);
        if (!connection) return connection.error();
        return candidate.start(std::move(*connection), deadline, clock, std::move(apps));
    }

    WaylandSourceCandidate candidate_;
    std::optional<ConnectResult> first_;
    std::shared_ptr<const DesktopAppResolver> apps_;
    std::shared_ptr<AttemptSlot> slot_ = std::make_shared<AttemptSlot>();
};

}  // namespace

const std::vector<WaylandSourceCandidate>& wayland_source_candidates() {
    static const std::vector<WaylandSourceCandidate> candidates{
        {kWlrootsToplevelManager, start_wlroots_session},
    };
    return candidates;
}

const WaylandSourceCandidate* first_offered(const WaylandConnection& connection,
                                            const std::vector<WaylandSourceCandidate>& candidates) {
    for (const WaylandSourceCandidate& candidate : candidates) {
        if (connection.offered(candidate.global) != nullptr) return &candidate;
    }
    return nullptr;
}

Result<std::unique_ptr<FrontWindowSource>> make_wayland_window_source(
    Clock& monotonic, DiagnosticSink diagnostics, std::shared_ptr<const DesktopAppResolver> apps) {
    const Instant deadline = add_millis(monotonic.now(), kReconnectIntervalMs);
    auto connection = WaylandConnection::open(deadline, monotonic);
    if (!connection) return connection.error();
    const WaylandSourceCandidate* candidate =
        first_offered(**connection, wayland_source_candidates());
    if (candidate == nullptr) {
        return Error{"the Wayland compositor " + (*connection)->name() +
                     " offers no list of windows this observer can read"};
    }
    ConnectResult first = candidate->start(std::move(*connection), deadline, monotonic, apps);
    if (!first) return first.error();
    auto connector = std::make_unique<WaylandConnector>(*candidate, std::move(first), apps);
    // The X11 source's outage and reconnection rules serve any display session, Wayland's too.
    return std::unique_ptr<FrontWindowSource>(
        std::make_unique<X11WindowSource>(std::move(connector), monotonic, std::move(diagnostics)));
}

}  // namespace strimlet
