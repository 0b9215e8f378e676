// The process behind an XWayland window, on compositors whose own interfaces name no process:
// the X server that XWayland runs for them knows which client made each window, exactly as on
// an X11 desktop, so the X11 source's answer for the active X window is asked for. One X
// connection serves the life of the process; it is made away from the tick, and only to an
// XWayland that is already running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "platform/linux/session/reconnecting_window_source.hpp"

namespace strimlet {

// A window's owner as the X server tells it.
struct XwaylandOwner {
    std::int32_t pid = 0;
    // "unknown" when the pid is only the window's own claim and the process is another
    // user's, as on X11.
    std::string process_name;
};

// The display number of a local X display name (":1", ":1.0", "unix:1"); absent for a remote
// or malformed name.
std::optional<int> local_display_number(std::string_view display);

// Whether a process's /proc/PID/cmdline (arguments separated by NUL) is Xwayland serving the
// local display `number` (its display name is one of its arguments).
bool is_xwayland_for(std::string_view cmdline, int number);

class XwaylandOwners {
  public:
    // Begins the first connection attempt when DISPLAY names a local display.
    explicit XwaylandOwners(Clock& monotonic);
    XwaylandOwners(const XwaylandOwners&) = delete;
    XwaylandOwners& operator=(const XwaylandOwners&) = delete;

    // What the X server says of the front toplevel.
    struct Answer {
        std::optional<XwaylandOwner> owner;
        // No owner yet, though one may come: XWayland has just started (compositors start it
        // with its first window) and the connection to it, or its first answer, is still on
        // the way. The caller asks again on a later tick rather than settle on no owner.
        bool pending = false;
    };

    // Main thread, when another toplevel comes to the front, and on later ticks while the
    // answer is pending; waits for the connection attempt and the X server at most until
    // `deadline`. The owner of the X server's active window when that window's application id
    // is `app_id` (ignoring ASCII case); no owner otherwise. An answer stays pending for at
    // most kPendingLimitMs.
    Answer front_owner(std::string_view app_id, Instant deadline);

    static constexpr std::int64_t kPendingLimitMs = 1000;

  private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<ConnectResult> finished;
        // The attempt found no XWayland running, so it made no connection at all.
        bool xwayland_absent = false;
    };

    enum class SessionState { ready, connecting, unavailable };

    SessionState ensure_session(Instant deadline);
    void take_finished_attempt();
    void begin_attempt();
    Answer pending_or_none(Instant now);

    Clock& monotonic_;
    std::string display_;
    std::optional<int> display_number_;
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
    std::unique_ptr<DisplaySession> session_;
    bool attempt_running_ = false;
    // Whether the last finished attempt found no XWayland running: the next lookup may try
    // again at once, as looking costs only a read of /proc.
    bool xwayland_absent_ = false;
    std::optional<Instant> last_attempt_;
    // Since when the answer for the front toplevel has been pending.
    std::optional<Instant> pending_since_;
};

}  // namespace strimlet
