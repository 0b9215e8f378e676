// One connection to the Wayland compositor that WAYLAND_DISPLAY names, with the list of globals
// (protocols) it offers. The front window sources built on it read its events without ever
// blocking the main loop: a step reads what the socket holds, and between steps the loop sleeps
// on the socket until the compositor sends more.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "window_focus/front_window_source.hpp"

struct wl_display;
struct wl_registry;

namespace strimlet {

struct WaylandGlobal {
    std::uint32_t name = 0;
    std::uint32_t version = 0;
};

class WaylandConnection {
  public:
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // Any one thread at a time; blocks for at most `timeout_ms` (0: not at all). Reads what the
    // compositor has sent and runs the handlers of every event read. An error when the
    // connection is broken; its text says how.
    Result<void> read_events(int timeout_ms);

    // Main thread, once per step; never blocks. Reads and handles everything the compositor has
    // sent so far (a flood is left for the next step), so the socket is not left ready by events
    // that were already here.
    Result<void> read_ready_events();

    // Main thread, after the step's read; never blocks. Sends the requests the handlers made and
    // says what to sleep on: the socket (for writing too while the compositor takes no more
    // requests), or a read at once when events are already queued or the connection broke.
    SourceWait change_wait(Instant now);

    // Any one thread at a time; blocks until every request sent so far is answered, at most
    // until `deadline` on `clock`.
    Result<void> roundtrip(Instant deadline, Clock& clock);

    // The global of that interface name, when the compositor offers it.
    const WaylandGlobal* offered(const std::string& interface) const;

    wl_display* display() const { return display_; }
    wl_registry* registry() const { return registry_; }
    // WAYLAND_DISPLAY as written in messages.
    const std::string& name() const { return name_; }

    // Connects and learns the globals. Any thread; blocks at most until `deadline`.
    static Result<std::unique_ptr<WaylandConnection>> open(Instant deadline, Clock& clock);

  private:
    WaylandConnection(wl_display* display, std::string name);
    Error broken(const char* doing) const;
    // Reads once, blocking at most `timeout_ms`; whether the socket had anything to read.
    Result<bool> read_socket(int timeout_ms);
    static void on_global(void* data, wl_registry* registry, std::uint32_t name,
                          const char* interface, std::uint32_t version);
    static void on_global_remove(void* data, wl_registry* registry, std::uint32_t name);

    wl_display* display_;
    wl_registry* registry_ = nullptr;
    std::string name_;
    std::map<std::string, WaylandGlobal> globals_;
};

}  // namespace strimlet
