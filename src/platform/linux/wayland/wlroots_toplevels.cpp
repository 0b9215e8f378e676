#include "platform/linux/wayland/wlroots_toplevels.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "common/utf8.hpp"
#include "platform/linux/proc/process_facts.hpp"
#include "platform/linux/wayland/app_id.hpp"
#include "platform/linux/wayland/toplevel_owner.hpp"
#include "platform/linux/wayland/toplevel_set.hpp"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace strimlet {
namespace {

constexpr std::uint32_t kManagerVersion = 3;
constexpr const char* kUnknownProcess = "unknown";

using Handle = zwlr_foreign_toplevel_handle_v1;
using Manager = zwlr_foreign_toplevel_manager_v1;

ToplevelKey key_of(Handle* handle) { return reinterpret_cast<ToplevelKey>(handle); }

bool holds_activated(const wl_array* states) {
    const auto* first = static_cast<const std::uint32_t*>(states->data);
    const std::size_t count = states->size / sizeof(std::uint32_t);
    return std::find(first, first + count, ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) !=
           first + count;
}

class WlrootsSession final : public DisplaySession {
  public:
    WlrootsSession(std::unique_ptr<WaylandConnection> connection, Manager* manager, Clock& clock,
                   std::shared_ptr<const DesktopAppResolver> apps)
        : connection_(std::move(connection)),
          manager_(manager),
          apps_(std::move(apps)),
          clock_(clock),
          owners_(make_toplevel_owner_finder(clock)) {
        zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &kManagerListener, this);
    }
    ~WlrootsSession() override {
        for (Handle* handle : handles_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
        zwlr_foreign_toplevel_manager_v1_destroy(manager_);
        wl_display_flush(connection_->display());
    }
    WlrootsSession(const WlrootsSession&) = delete;
    WlrootsSession& operator=(const WlrootsSession&) = delete;

    WaylandConnection& connection() { return *connection_; }

    DisplayRead read_front_window(Instant deadline) override;
    // Every change of the list comes as an event on the compositor's socket. The owner of a
    // window that came with XWayland is looked up again shortly: its answer comes from another
    // server, not as an event on this socket.
    SourceWait wait_for_change() override {
        const Instant now = clock_.now();
        SourceWait wait = connection_->change_wait(now);
        if (owner_pending_) {
            const Instant again = add_millis(now, kOwnerRetryMs);
            wait.due = wait.due ? std::min(*wait.due, again) : again;
        }
        return wait;
    }

  private:
    static constexpr std::int64_t kOwnerRetryMs = 50;

    // The process behind a toplevel, kept while it stays in front with the same app id.
    struct Owner {
        ToplevelKey key;
        std::string app_id;
        std::optional<std::int32_t> pid;
        std::string process_name;
        std::optional<std::string> sandbox_app_id;  // read once per owner, not per title change
    };

    DisplayRead lost(std::string why) const {
        return DisplayRead{DisplayRead::Status::lost, std::nullopt, std::move(why)};
    }
    DisplayRead front_read(Instant deadline);
    // Null while the lookup is pending.
    const Owner* owner_of(ToplevelKey key, const std::string& app_id, Instant deadline);

    static void on_toplevel(void* data, Manager*, Handle* handle);
    static void on_finished(void* data, Manager*);
    static void on_title(void* data, Handle* handle, const char* title);
    static void on_app_id(void* data, Handle* handle, const char* app_id);
    static void on_output(void*, Handle*, wl_output*) {}
    static void on_state(void* data, Handle* handle, wl_array* states);
    static void on_done(void* data, Handle* handle);
    static void on_closed(void* data, Handle* handle);
    static void on_parent(void*, Handle*, Handle*) {}

    static constexpr zwlr_foreign_toplevel_manager_v1_listener kManagerListener{on_toplevel,
                                                                                on_finished};
    static constexpr zwlr_foreign_toplevel_handle_v1_listener kHandleListener{
        on_title, on_app_id, on_output, on_output, on_state, on_done, on_closed, on_parent};

    std::unique_ptr<WaylandConnection> connection_;
    Manager* manager_;
    std::shared_ptr<const DesktopAppResolver> apps_;  // may be null: ids are then kept as seen
    Clock& clock_;
    std::unique_ptr<ToplevelOwnerFinder> owners_;
    std::set<Handle*> handles_;
    ToplevelSet toplevels_;
    bool finished_ = false;
    std::optional<Owner> owner_;
    bool owner_pending_ = false;  // the last read's front window is waiting for its owner
    // The last read, given again while no event changed the list.
    std::optional<DisplayRead> unchanged_;
};

void WlrootsSession::on_toplevel(void* data, Manager*, Handle* handle) {
    auto* self = static_cast<WlrootsSession*>(data);
    self->handles_.insert(handle);
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, self);
}

void WlrootsSession::on_finished(void* data, Manager*) {
    static_cast<WlrootsSession*>(data)->finished_ = true;
}

void WlrootsSession::on_title(void* data, Handle* handle, const char* title) {
    static_cast<WlrootsSession*>(data)->toplevels_.on_title(key_of(handle),
                                                            repair_utf8(title ? title : ""));
}

void WlrootsSession::on_app_id(void* data, Handle* handle, const char* app_id) {
    static_cast<WlrootsSession*>(data)->toplevels_.on_app_id(key_of(handle),
                                                             repair_utf8(app_id ? app_id : ""));
}

void WlrootsSession::on_state(void* data, Handle* handle, wl_array* states) {
    static_cast<WlrootsSession*>(data)->toplevels_.on_activated(key_of(handle),
                                                                holds_activated(states));
}

void WlrootsSession::on_done(void* data, Handle* handle) {
    static_cast<WlrootsSession*>(data)->toplevels_.on_done(key_of(handle));
}

void WlrootsSession::on_closed(void* data, Handle* handle) {
    auto* self = static_cast<WlrootsSession*>(data);
    const ToplevelKey key = key_of(handle);
    self->toplevels_.on_closed(key);
    // The handle's address may come back for a later toplevel.
    if (self->owner_ && self->owner_->key == key) self->owner_.reset();
    self->handles_.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
}

const WlrootsSession::Owner* WlrootsSession::owner_of(ToplevelKey key, const std::string& app_id,
                                                      Instant deadline) {
    if (!owner_ || owner_->key != key || owner_->app_id != app_id) {
        OwnerLookup lookup = owners_->find_owner(app_id, deadline);
        owner_pending_ = lookup.pending;
        if (lookup.pending) {
            owner_.reset();
            return nullptr;
        }
        const std::optional<ToplevelProcess>& found = lookup.process;
        if (!found) {
            owner_ = Owner{key, app_id, std::nullopt, kUnknownProcess, std::nullopt};
        } else {
            std::string name =
                found->process_name ? *found->process_name : process_name_of(found->pid);
            // A process whose name is not ours to read has no sandbox for us to read either.
            std::optional<std::string> sandbox =
                name != kUnknownProcess ? sandbox_app_id_of(found->pid) : std::nullopt;
            owner_ = Owner{key, app_id, found->pid, std::move(name), std::move(sandbox)};
        }
    }
    return &*owner_;
}

DisplayRead WlrootsSession::front_read(Instant deadline) {
    owner_pending_ = false;
    const std::optional<ToplevelKey> front = toplevels_.front();
    const ToplevelInfo* info = front ? toplevels_.find(*front) : nullptr;
    if (info == nullptr) return DisplayRead{DisplayRead::Status::none, std::nullopt, {}};
    const Owner* found = owner_of(*front, info->app_id, deadline);
    // What was in front stays in front for a tick or two, rather than open a session for an
    // unknown process that the next tick would close again.
    if (found == nullptr) {
        return DisplayRead{DisplayRead::Status::late, std::nullopt,
                           "the owner of the front window has not been found"};
    }
    const Owner& owner = *found;
    WaylandApp app = resolve_app_id(info->app_id, owner.sandbox_app_id, owner.pid, apps_.get());
    FrontWindow window{
        FrontAppSnapshot{owner.process_name, std::move(app.bundle_id), owner.pid,
                         app.workspace_hint},
        info->title.empty() ? std::nullopt : std::optional<std::string>(info->title)};
    return DisplayRead{DisplayRead::Status::window, std::move(window), {}};
}

DisplayRead WlrootsSession::read_front_window(Instant deadline) {
    if (auto read = connection_->read_ready_events(); !read) return lost(read.error().text);
    if (finished_) {
        return lost("the Wayland compositor " + connection_->name() +
                    " stopped its list of windows");
    }
    if (!toplevels_.take_changed() && unchanged_) return *unchanged_;
    DisplayRead read = front_read(deadline);
    // A late read is made again on the next tick, changed list or not.
    if (read.status == DisplayRead::Status::late) {
        unchanged_.reset();
        return read;
    }
    unchanged_ = read;
    return read;
}

}  // namespace

ConnectResult start_wlroots_session(std::unique_ptr<WaylandConnection> connection, Instant deadline,
                                    Clock& monotonic,
                                    std::shared_ptr<const DesktopAppResolver> apps) {
    const WaylandGlobal* global = connection->offered(kWlrootsToplevelManager);
    if (global == nullptr) {
        return Error{"the Wayland compositor " + connection->name() + " does not offer " +
                     kWlrootsToplevelManager + " (its list of windows)"};
    }
    const std::uint32_t version = std::min(global->version, kManagerVersion);
    auto* manager = static_cast<Manager*>(
        wl_registry_bind(connection->registry(), global->name,
                         &zwlr_foreign_toplevel_manager_v1_interface, version));
    if (manager == nullptr) return Error{"cannot bind " + std::string(kWlrootsToplevelManager)};
    auto session = std::make_unique<WlrootsSession>(std::move(connection), manager, monotonic,
                                                    std::move(apps));
    // The first round trip brings the toplevel events, the second the handles' own first events.
    for (int i = 0; i < 2; ++i) {
        if (auto r = session->connection().roundtrip(deadline, monotonic); !r) return r.error();
    }
    return std::unique_ptr<DisplaySession>(std::move(session));
}

}  // namespace strimlet
