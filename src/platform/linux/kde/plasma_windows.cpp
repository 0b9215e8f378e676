#include "platform/linux/kde/plasma_windows.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <map>

#include "common/utf8.hpp"
#include "plasma-window-management-client-protocol.h"
#include "platform/linux/kde/kwin_window.hpp"
#include "platform/linux/wayland/toplevel_set.hpp"

namespace strimlet {
namespace {

// 13 brings windows named by uuid (the numeric ids are deprecated); 4 is the first version with
// a destructor for a window handle, which the session needs to let windows go.
constexpr std::uint32_t kNewestVersion = 16;
constexpr std::uint32_t kUuidVersion = 13;
constexpr std::uint32_t kOldestVersion = 4;

using Manager = org_kde_plasma_window_management;
using Window = org_kde_plasma_window;

ToplevelKey key_of(Window* window) { return reinterpret_cast<ToplevelKey>(window); }

class PlasmaSession final : public DisplaySession {
  public:
    PlasmaSession(std::unique_ptr<WaylandConnection> connection, Manager* manager,
                  std::uint32_t version, Clock& clock,
                  std::shared_ptr<const DesktopAppResolver> apps)
        : connection_(std::move(connection)),
          manager_(manager),
          version_(version),
          clock_(clock),
          namer_(std::move(apps)) {
        org_kde_plasma_window_management_add_listener(manager_, &kManagerListener, this);
    }
    ~PlasmaSession() override {
        for (const auto& [window, facts] : windows_) org_kde_plasma_window_destroy(window);
        org_kde_plasma_window_management_destroy(manager_);
        wl_display_flush(connection_->display());
    }
    PlasmaSession(const PlasmaSession&) = delete;
    PlasmaSession& operator=(const PlasmaSession&) = delete;

    WaylandConnection& connection() { return *connection_; }

    DisplayRead read_front_window(Instant deadline) override;
    // Every change of the list comes as an event on the compositor's socket.
    SourceWait wait_for_change() override { return connection_->change_wait(clock_.now()); }

  private:
    // What the list's events have said of one window beyond the toplevel facts.
    struct Extra {
        std::uint32_t pid = 0;
        // Sent for XWayland windows only: the WM_CLASS instance. Their app id is then the
        // desktop file KWin names, else the (lowered) WM_CLASS class.
        std::optional<std::string> resource_name;
        bool initial_state_seen = false;  // until then its facts are pending
    };

    void watch(Window* window);
    void apply(Window* window);
    Extra* extra(Window* window);
    DisplayRead front_read();

    static void on_window(void* data, Manager*, std::uint32_t id);
    static void on_window_with_uuid(void* data, Manager*, std::uint32_t id, const char* uuid);
    static void on_title(void* data, Window* window, const char* title);
    static void on_app_id(void* data, Window* window, const char* app_id);
    static void on_state(void* data, Window* window, std::uint32_t flags);
    static void on_pid(void* data, Window* window, std::uint32_t pid);
    static void on_resource_name(void* data, Window* window, const char* name);
    static void on_initial_state(void* data, Window* window);
    static void on_unmapped(void* data, Window* window);

    static const org_kde_plasma_window_management_listener kManagerListener;
    static const org_kde_plasma_window_listener kWindowListener;

    std::unique_ptr<WaylandConnection> connection_;
    Manager* manager_;
    std::uint32_t version_;
    Clock& clock_;
    KwinWindowNamer namer_;
    std::map<Window*, Extra> windows_;
    ToplevelSet toplevels_;
    bool pid_changed_ = false;  // or a resource name: facts the toplevel set does not keep
    // The last read, given again while no event changed the list.
    std::optional<DisplayRead> unchanged_;
};

// Events the observer has no use for: virtual desktops, icons, geometry, stacking, menus.
template <typename... Args>
void ignore(void*, Args...) {}

const org_kde_plasma_window_management_listener PlasmaSession::kManagerListener{
    .show_desktop_changed = ignore<Manager*, std::uint32_t>,
    .window = on_window,
    .stacking_order_changed = ignore<Manager*, wl_array*>,
    .stacking_order_uuid_changed = ignore<Manager*, const char*>,
    .window_with_uuid = on_window_with_uuid,
};

const org_kde_plasma_window_listener PlasmaSession::kWindowListener{
    .title_changed = on_title,
    .app_id_changed = on_app_id,
    .state_changed = on_state,
    .virtual_desktop_changed = ignore<Window*, std::int32_t>,
    .themed_icon_name_changed = ignore<Window*, const char*>,
    .unmapped = on_unmapped,
    .initial_state = on_initial_state,
    .parent_window = ignore<Window*, Window*>,
    .geometry = ignore<Window*, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t>,
    .icon_changed = ignore<Window*>,
    .pid_changed = on_pid,
    .virtual_desktop_entered = ignore<Window*, const char*>,
    .virtual_desktop_left = ignore<Window*, const char*>,
    .application_menu = ignore<Window*, const char*, const char*>,
    .activity_entered = ignore<Window*, const char*>,
    .activity_left = ignore<Window*, const char*>,
    .resource_name_changed = on_resource_name,
};

void PlasmaSession::watch(Window* window) {
    if (window == nullptr) return;
    windows_.emplace(window, Extra{});
    org_kde_plasma_window_add_listener(window, &kWindowListener, this);
}

// KWin sends a window's facts one event at a time with no closing event after the first full
// set (initial_state); from then on each event stands on its own and takes effect at once.
void PlasmaSession::apply(Window* window) {
    const Extra* e = extra(window);
    if (e != nullptr && e->initial_state_seen) toplevels_.on_done(key_of(window));
}

PlasmaSession::Extra* PlasmaSession::extra(Window* window) {
    const auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : &it->second;
}

void PlasmaSession::on_window(void* data, Manager* manager, std::uint32_t id) {
    auto* self = static_cast<PlasmaSession*>(data);
    // From version 13 on, the same window is announced by uuid as well.
    if (self->version_ >= kUuidVersion) return;
    self->watch(org_kde_plasma_window_management_get_window(manager, id));
}

void PlasmaSession::on_window_with_uuid(void* data, Manager* manager, std::uint32_t,
                                        const char* uuid) {
    if (uuid == nullptr) return;
    static_cast<PlasmaSession*>(data)->watch(
        org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
}

void PlasmaSession::on_title(void* data, Window* window, const char* title) {
    auto* self = static_cast<PlasmaSession*>(data);
    self->toplevels_.on_title(key_of(window), repair_utf8(title ? title : ""));
    self->apply(window);
}

void PlasmaSession::on_app_id(void* data, Window* window, const char* app_id) {
    auto* self = static_cast<PlasmaSession*>(data);
    self->toplevels_.on_app_id(key_of(window), repair_utf8(app_id ? app_id : ""));
    self->apply(window);
}

void PlasmaSession::on_state(void* data, Window* window, std::uint32_t flags) {
    auto* self = static_cast<PlasmaSession*>(data);
    self->toplevels_.on_activated(key_of(window),
                                  (flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE) != 0);
    self->apply(window);
}

void PlasmaSession::on_pid(void* data, Window* window, std::uint32_t pid) {
    auto* self = static_cast<PlasmaSession*>(data);
    if (Extra* e = self->extra(window); e != nullptr && e->pid != pid) {
        e->pid = pid;
        self->pid_changed_ = true;
    }
}

void PlasmaSession::on_resource_name(void* data, Window* window, const char* name) {
    auto* self = static_cast<PlasmaSession*>(data);
    if (Extra* e = self->extra(window)) {
        e->resource_name = repair_utf8(name ? name : "");
        self->pid_changed_ = true;
    }
}

void PlasmaSession::on_initial_state(void* data, Window* window) {
    auto* self = static_cast<PlasmaSession*>(data);
    if (Extra* e = self->extra(window)) e->initial_state_seen = true;
    self->apply(window);
}

void PlasmaSession::on_unmapped(void* data, Window* window) {
    auto* self = static_cast<PlasmaSession*>(data);
    self->toplevels_.on_closed(key_of(window));
    self->windows_.erase(window);
    org_kde_plasma_window_destroy(window);
}

DisplayRead PlasmaSession::front_read() {
    const std::optional<ToplevelKey> front = toplevels_.front();
    const ToplevelInfo* info = front ? toplevels_.find(*front) : nullptr;
    if (info == nullptr) return DisplayRead{DisplayRead::Status::none, std::nullopt, {}};
    const Extra* e = extra(reinterpret_cast<Window*>(*front));
    // A pid beyond the signed range is no process this system has.
    const std::uint32_t pid = e != nullptr && e->pid <= 0x7fffffffU ? e->pid : 0;
    KwinWindowFacts facts{static_cast<std::int32_t>(pid), info->app_id, std::nullopt, std::nullopt,
                          info->title};
    if (e != nullptr && e->resource_name) {
        facts.x11_class = info->app_id;
        facts.x11_instance = e->resource_name;
    }
    FrontWindow window = namer_.name(facts);
    return DisplayRead{DisplayRead::Status::window, std::move(window), {}};
}

DisplayRead PlasmaSession::read_front_window(Instant) {
    if (auto read = connection_->read_ready_events(); !read) {
        return DisplayRead{DisplayRead::Status::lost, std::nullopt, read.error().text};
    }
    const bool changed = toplevels_.take_changed() || pid_changed_;
    pid_changed_ = false;
    if (!changed && unchanged_) return *unchanged_;
    unchanged_ = front_read();
    return *unchanged_;
}

}  // namespace

ConnectResult start_plasma_session(std::unique_ptr<WaylandConnection> connection, Instant deadline,
                                   Clock& monotonic,
                                   std::shared_ptr<const DesktopAppResolver> apps) {
    const WaylandGlobal* global = connection->offered(kPlasmaWindowManagement);
    if (global == nullptr) {
        return Error{"the Wayland compositor " + connection->name() + " does not offer " +
                     kPlasmaWindowManagement + " (KWin's list of windows)"};
    }
    if (global->version < kOldestVersion) {
        return Error{"the Wayland compositor " + connection->name() + " offers " +
                     kPlasmaWindowManagement + " version " + std::to_string(global->version) +
                     ", older than the version " + std::to_string(kOldestVersion) +
                     " this observer reads; update KWin"};
    }
    const std::uint32_t version = std::min(global->version, kNewestVersion);
    auto* manager = static_cast<Manager*>(
        wl_registry_bind(connection->registry(), global->name,
                         &org_kde_plasma_window_management_interface, version));
    if (manager == nullptr) return Error{"cannot bind " + std::string(kPlasmaWindowManagement)};
    auto session = std::make_unique<PlasmaSession>(std::move(connection), manager, version,
                                                   monotonic, std::move(apps));
    // The first round trip brings the windows, the second each window's first full set of facts.
    for (int i = 0; i < 2; ++i) {
        if (auto r = session->connection().roundtrip(deadline, monotonic); !r) return r.error();
    }
    return std::unique_ptr<DisplaySession>(std::move(session));
}

}  // namespace strimlet
