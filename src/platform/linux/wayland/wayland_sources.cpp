#include "platform/linux/wayland/wayland_sources.hpp"

#include "common/thread.hpp"
#include "platform/linux/gnome/gnome_shell_window.hpp"
#include "platform/linux/kde/kde_session.hpp"
#include "platform/linux/wayland/wlroots_toplevels.hpp"

namespace strimlet {
namespace {

// A new connection to the same compositor family.
ConnectResult connect_again(const WaylandSourceCandidate& candidate,
                            std::shared_ptr<const DesktopAppResolver> apps) {
    Clock& clock = system_monotonic_clock();
    const Instant deadline = add_millis(clock.now(), kReconnectIntervalMs);
    auto connection = WaylandConnection::open(deadline, clock);
    if (!connection) return connection.error();
    return candidate.start(std::move(*connection), deadline, clock, std::move(apps));
}

}  // namespace

const std::vector<WaylandSourceCandidate>& wayland_source_candidates() {
    static const std::vector<WaylandSourceCandidate> candidates{
        {kWlrootsToplevelManager, start_wlroots_session},
        {kKwinShell, start_kde_session},
        {kMutterGtkShell, start_gnome_shell_session},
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
    // The session made while choosing is the first attempt's outcome.
    auto connector = std::make_unique<ThreadedConnector>(
        [candidate = *candidate, apps] { return connect_again(candidate, apps); },
        std::move(first));
    // The X11 source's outage and reconnection rules serve any display session, Wayland's too.
    return std::unique_ptr<FrontWindowSource>(std::make_unique<ReconnectingWindowSource>(
        std::move(connector), monotonic, std::move(diagnostics)));
}

}  // namespace strimlet
