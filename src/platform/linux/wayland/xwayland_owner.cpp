#include "platform/linux/wayland/xwayland_owner.hpp"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "common/safe_file_read.hpp"
#include "common/thread.hpp"
#include "platform/linux/wayland/app_id.hpp"
#include "platform/linux/x11/x11_display.hpp"

namespace strimlet {
namespace {

constexpr std::size_t kMaxCmdlineBytes = 4096;

std::optional<int> parse_display_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    int number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

// Whether an Xwayland process serves `number`. Any thread; reads /proc.
bool xwayland_runs_for(int number) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const SafeFileRead cmdline = safe_read_file("/proc/" + name + "/cmdline", kMaxCmdlineBytes);
        if (cmdline.ok() && is_xwayland_for(cmdline.bytes, number)) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Compositors may start XWayland only when an X client first connects to its socket, and
// connecting would then start it for us alone: a server of some tens of megabytes that the
// user never asked for. So the connection is made only once an Xwayland process serving the
// display is running; until then its windows cannot be in front anyway.
ConnectResult connect_when_running(int number, const std::string& display, bool& absent) {
    absent = !xwayland_runs_for(number);
    if (absent) return Error{"no XWayland serves the X display " + display + " yet"};
    // The window's application id is compared as the X11 source names it, without the
    // desktop database: the compositor reports the X class, not a desktop file.
    return connect_x11_display(system_monotonic_clock(), nullptr);
}

}  // namespace

std::optional<int> local_display_number(std::string_view display) {
    if (display.substr(0, 5) == "unix:") display.remove_prefix(4);
    if (display.empty() || display.front() != ':') return std::nullopt;
    display.remove_prefix(1);
    const std::size_t dot = display.find('.');
    if (dot != std::string_view::npos) {
        const std::string_view screen = display.substr(dot + 1);
        if (!parse_display_number(screen)) return std::nullopt;
        display = display.substr(0, dot);
    }
    return parse_display_number(display);
}

bool is_xwayland_for(std::string_view cmdline, int number) {
    // Appended rather than joined with operator+, which GCC 12 warns about wrongly (-Wrestrict).
    std::string wanted(1, ':');
    wanted += std::to_string(number);
    bool first = true;
    while (!cmdline.empty()) {
        const std::size_t end = std::min(cmdline.find('\0'), cmdline.size());
        const std::string_view argument = cmdline.substr(0, end);
        cmdline.remove_prefix(std::min(end + 1, cmdline.size()));
        if (first) {
            const std::size_t slash = argument.rfind('/');
            const std::string_view program =
                slash == std::string_view::npos ? argument : argument.substr(slash + 1);
            if (program != "Xwayland") return false;
            first = false;
        } else if (argument == wanted) {
            return true;
        }
    }
    return false;
}

XwaylandOwners::XwaylandOwners(Clock& monotonic) : monotonic_(monotonic) {
    const char* display = std::getenv("DISPLAY");
    // A remote display is no compositor's XWayland.
    if (display != nullptr) {
        display_ = display;
        display_number_ = local_display_number(display_);
    }
    if (display_number_) begin_attempt();
}

void XwaylandOwners::begin_attempt() {
    last_attempt_ = monotonic_.now();
    attempt_running_ = true;
    spawn_detached("window.focus XWayland connect",
                   [slot = slot_, number = *display_number_, display = display_] {
                       bool absent = false;
                       ConnectResult result = connect_when_running(number, display, absent);
                       std::lock_guard<std::mutex> lock(slot->mutex);
                       slot->finished.emplace(std::move(result));
                       slot->xwayland_absent = absent;
                       slot->done.notify_all();
                   });
}

void XwaylandOwners::take_finished_attempt() {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    if (!slot_->finished) return;
    ConnectResult finished = std::move(*slot_->finished);
    slot_->finished.reset();
    attempt_running_ = false;
    xwayland_absent_ = slot_->xwayland_absent;
    if (finished.ok()) session_ = std::move(finished.value());
}

XwaylandOwners::SessionState XwaylandOwners::ensure_session(Instant deadline) {
    if (session_) return SessionState::ready;
    if (!display_number_) return SessionState::unavailable;
    if (attempt_running_) take_finished_attempt();
    if (session_) return SessionState::ready;
    const Instant now = monotonic_.now();
    // An XWayland found missing may have been started since by the very window asked about:
    // the compositor starts it for its first X client. Only a server that refused a connection
    // is left alone for the reconnect interval.
    if (!attempt_running_ &&
        (xwayland_absent_ || millis_between(*last_attempt_, now) >= kReconnectIntervalMs)) {
        begin_attempt();
    }
    if (!attempt_running_) return SessionState::unavailable;
    // A running XWayland answers a connection at once; the wait is bounded by the tick's
    // budget all the same, and a server that does not answer holds only the attempt's thread.
    // An attempt still running after the reconnect interval is held by such a server: it is
    // only looked at, no longer waited for.
    const bool fresh = millis_between(*last_attempt_, now) < kReconnectIntervalMs;
    if (fresh) {
        const std::int64_t wait_ms = std::max<std::int64_t>(0, millis_between(now, deadline));
        std::unique_lock<std::mutex> lock(slot_->mutex);
        slot_->done.wait_for(lock, std::chrono::milliseconds(wait_ms),
                             [this] { return slot_->finished.has_value(); });
    }
    take_finished_attempt();
    if (session_) return SessionState::ready;
    return attempt_running_ && fresh ? SessionState::connecting : SessionState::unavailable;
}

XwaylandOwners::Answer XwaylandOwners::pending_or_none(Instant now) {
    if (!pending_since_) pending_since_ = now;
    if (millis_between(*pending_since_, now) < kPendingLimitMs) return Answer{std::nullopt, true};
    pending_since_.reset();
    return Answer{};
}

XwaylandOwners::Answer XwaylandOwners::front_owner(std::string_view app_id, Instant deadline) {
    const SessionState state = ensure_session(deadline);
    if (state == SessionState::connecting) return pending_or_none(monotonic_.now());
    if (state == SessionState::unavailable) {
        pending_since_.reset();
        return Answer{};
    }
    DisplayRead read = session_->read_front_window(deadline);
    if (read.status == DisplayRead::Status::late) return pending_or_none(monotonic_.now());
    pending_since_.reset();
    if (read.status == DisplayRead::Status::lost) {
        // XWayland ended (compositors may stop it once its last client has gone): a later
        // XWayland window gets a new connection.
        session_.reset();
        return Answer{};
    }
    if (read.status != DisplayRead::Status::window || !read.window) return Answer{};
    const FrontAppSnapshot& snapshot = read.window->snapshot;
    // The X server's active window is the front toplevel only when they name the same
    // application: focus may have moved on to a native window since, or DISPLAY may name
    // another server.
    if (!snapshot.pid || !snapshot.bundle_id ||
        !equal_ignoring_ascii_case(*snapshot.bundle_id, app_id)) {
        return Answer{};
    }
    return Answer{XwaylandOwner{*snapshot.pid, snapshot.process_name}, false};
}

}  // namespace strimlet
