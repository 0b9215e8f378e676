// Choosing how to follow the front window in a Wayland session. Each compositor family tells it
// through a protocol of its own; the candidates are tried in a fixed order and the first one the
// compositor offers is used, for the life of the process, with the same outage handling as the
// X11 source (one line per outage, a new connection at most every kReconnectIntervalMs).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "platform/linux/desktop/desktop_app_resolver.hpp"
#include "platform/linux/session/reconnecting_window_source.hpp"
#include "platform/linux/wayland/wayland_connection.hpp"

namespace strimlet {

struct WaylandSourceCandidate {
    const char* global;  // the interface the compositor must offer
    ConnectResult (*start)(std::unique_ptr<WaylandConnection> connection, Instant deadline,
                           Clock& monotonic, std::shared_ptr<const DesktopAppResolver> apps);
};

// The candidates, in the order they are tried.
const std::vector<WaylandSourceCandidate>& wayland_source_candidates();

// The first candidate `connection` offers; absent when it offers none.
const WaylandSourceCandidate* first_offered(const WaylandConnection& connection,
                                            const std::vector<WaylandSourceCandidate>& candidates);

// Main thread, at start-up; blocks at most kReconnectIntervalMs for a compositor that does not
// answer. App ids are named through `apps`. The source, or why the Wayland session offers none.
Result<std::unique_ptr<FrontWindowSource>> make_wayland_window_source(
    Clock& monotonic, DiagnosticSink diagnostics, std::shared_ptr<const DesktopAppResolver> apps);

}  // namespace strimlet
