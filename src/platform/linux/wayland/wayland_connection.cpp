#include "platform/linux/wayland/wayland_connection.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace strimlet {
namespace {

std::string display_name() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') return "wayland-0 (WAYLAND_DISPLAY is not set)";
    return std::string("\"") + name + "\"";
}

// libwayland writes its own complaints (a missing XDG_RUNTIME_DIR, a protocol error) to standard
// error in its own words; the observer reports each failure once, in its own line, instead.
void drop_library_message(const char*, va_list) {}

void on_sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSyncListener{on_sync_done};

}  // namespace

WaylandConnection::WaylandConnection(wl_display* display, std::string name)
    : display_(display), name_(std::move(name)) {}

WaylandConnection::~WaylandConnection() {
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
}

void WaylandConnection::on_global(void* data, wl_registry*, std::uint32_t name,
                                  const char* interface, std::uint32_t version) {
    auto* self = static_cast<WaylandConnection*>(data);
    if (interface != nullptr) self->globals_[interface] = WaylandGlobal{name, version};
}

void WaylandConnection::on_global_remove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<WaylandConnection*>(data);
    std::erase_if(self->globals_, [name](const auto& entry) { return entry.second.name == name; });
}

Error WaylandConnection::broken(const char* doing) const {
    const int code = wl_display_get_error(display_);
    const int err = code != 0 ? code : errno;
    std::string why = err == EPIPE || err == ECONNRESET || err == 0
                          ? "the compositor ended or closed the connection"
                          : std::strerror(err);
    if (code == EPROTO) why = "the compositor reported a protocol error";
    return Error{std::string("lost the Wayland compositor ") + name_ + " while " + doing + " (" +
                 why + ")"};
}

Result<bool> WaylandConnection::read_socket(int timeout_ms) {
    if (wl_display_get_error(display_) != 0) return broken("reading");
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return broken("handling events");
    }
    // Requests made by the last events' handlers (a destroyed handle) go out with this read.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display_);
        return broken("writing");
    }
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready <= 0) {
        const int err = errno;
        wl_display_cancel_read(display_);
        if (ready < 0 && err != EINTR) return broken("waiting");
        return false;
    }
    if (wl_display_read_events(display_) < 0) return broken("reading");
    if (wl_display_dispatch_pending(display_) < 0) return broken("handling events");
    return true;
}

Result<void> WaylandConnection::read_events(int timeout_ms) {
    auto read = read_socket(timeout_ms);
    if (!read) return read.error();
    return {};
}

Result<void> WaylandConnection::read_ready_events() {
    // One read takes at most the library's buffer; a burst (a session's first list of windows)
    // can be more than that.
    constexpr int kReadsPerStep = 64;
    for (int i = 0; i < kReadsPerStep; ++i) {
        auto read = read_socket(0);
        if (!read) return read.error();
        if (!*read) break;
    }
    return {};
}

SourceWait WaylandConnection::change_wait(Instant now) {
    SourceWait wait{false, {}, std::nullopt};
    const int fd = wl_display_get_fd(display_);
    if (wl_display_get_error(display_) != 0) {
        wait.due = now;
        return wait;
    }
    if (wl_display_prepare_read(display_) != 0) {
        // Events already taken from the socket wait to be handled; the socket may never fire for
        // them, so the next step comes at once.
        wait.descriptors.push_back(WaitDescriptor{fd, POLLIN});
        wait.due = now;
        return wait;
    }
    short events = POLLIN;
    if (wl_display_flush(display_) < 0) {
        if (errno == EAGAIN) {
            events |= POLLOUT;
        } else {
            wait.due = now;
        }
    }
    // Nothing reads the socket between steps: the sleep itself stands in for the read.
    wl_display_cancel_read(display_);
    wait.descriptors.push_back(WaitDescriptor{fd, events});
    return wait;
}

Result<void> WaylandConnection::roundtrip(Instant deadline, Clock& clock) {
    bool done = false;
    wl_callback* sync = wl_display_sync(display_);
    if (sync == nullptr) return broken("asking for a round trip");
    wl_callback_add_listener(sync, &kSyncListener, &done);
    Result<void> result;
    while (!done) {
        if (!(clock.now() < deadline)) {
            result = Error{"the Wayland compositor " + name_ + " did not answer in time"};
            break;
        }
        result = read_events(poll_timeout_millis(clock, deadline));
        if (!result) break;
    }
    wl_callback_destroy(sync);
    return result;
}

const WaylandGlobal* WaylandConnection::offered(const std::string& interface) const {
    const auto it = globals_.find(interface);
    return it == globals_.end() ? nullptr : &it->second;
}

Result<std::unique_ptr<WaylandConnection>> WaylandConnection::open(Instant deadline, Clock& clock) {
    const std::string name = display_name();
    static std::once_flag quiet_library;
    std::call_once(quiet_library, [] { wl_log_set_handler_client(drop_library_message); });
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return Error{"cannot connect to the Wayland compositor " + name + ": " +
                     std::strerror(errno) +
                     "; check that WAYLAND_DISPLAY and XDG_RUNTIME_DIR name a running compositor "
                     "this user may use"};
    }
    std::unique_ptr<WaylandConnection> connection(new WaylandConnection(display, name));
    connection->registry_ = wl_display_get_registry(display);
    static const wl_registry_listener listener{&WaylandConnection::on_global,
                                               &WaylandConnection::on_global_remove};
    wl_registry_add_listener(connection->registry_, &listener, connection.get());
    if (auto r = connection->roundtrip(deadline, clock); !r) return r.error();
    return connection;
}

}  // namespace strimlet
