#include "platform/linux/wayland/idle_tap.hpp"

#include <wayland-client.h>

#include <string>

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"

namespace strimlet {
namespace {

// Set-up is a handful of requests; a compositor that takes longer than this is not answering.
constexpr std::int64_t kSetUpMs = 5000;

void push(void* data, IdleNotice notice) {
    static_cast<std::vector<IdleNotice>*>(data)->push_back(notice);
}

void ext_idled(void* data, ext_idle_notification_v1*) { push(data, IdleNotice::idled); }
void ext_resumed(void* data, ext_idle_notification_v1*) { push(data, IdleNotice::resumed); }
void kde_idle(void* data, org_kde_kwin_idle_timeout*) { push(data, IdleNotice::idled); }
void kde_resumed(void* data, org_kde_kwin_idle_timeout*) { push(data, IdleNotice::resumed); }

const ext_idle_notification_v1_listener kExtListener{ext_idled, ext_resumed};
const org_kde_kwin_idle_timeout_listener kKdeListener{kde_idle, kde_resumed};

TapFailure cannot_watch(const std::string& why) {
    return {"creating the idle watch failed (" + why +
                "; is the Wayland compositor running? idle time is measured again once it "
                "answers)",
            false};
}

}  // namespace

const char* idle_protocol_global(IdleProtocol protocol) {
    return protocol == IdleProtocol::ext_idle_notify ? ext_idle_notifier_v1_interface.name
                                                     : org_kde_kwin_idle_interface.name;
}

std::optional<IdleProtocol> offered_idle_protocol(const WaylandConnection& connection) {
    if (connection.offered(wl_seat_interface.name) == nullptr) return std::nullopt;
    for (IdleProtocol protocol : {IdleProtocol::ext_idle_notify, IdleProtocol::kde_idle}) {
        if (connection.offered(idle_protocol_global(protocol)) != nullptr) return protocol;
    }
    return std::nullopt;
}

void deliver_idle_notices(const std::vector<IdleNotice>& notices, InputTapSink& sink) {
    for (IdleNotice notice : notices) {
        if (notice == IdleNotice::resumed) {
            sink.on_resumed();
        } else {
            sink.on_idled(kIdleTimeoutMs);
        }
    }
}

void WaylandIdleTap::close() {
    if (ext_notification_ != nullptr) ext_idle_notification_v1_destroy(ext_notification_);
    if (ext_notifier_ != nullptr) ext_idle_notifier_v1_destroy(ext_notifier_);
    if (kde_timeout_ != nullptr) org_kde_kwin_idle_timeout_release(kde_timeout_);
    if (kde_idle_ != nullptr) org_kde_kwin_idle_destroy(kde_idle_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    ext_notification_ = nullptr;
    ext_notifier_ = nullptr;
    kde_timeout_ = nullptr;
    kde_idle_ = nullptr;
    seat_ = nullptr;
    if (connection_) wl_display_flush(connection_->display());
    connection_.reset();
    notices_.clear();
    watch_began_ = false;
}

std::optional<TapFailure> WaylandIdleTap::watch(IdleProtocol protocol) {
    wl_registry* registry = connection_->registry();
    // Version 1 of each is all this tap uses; binding no higher keeps it working with any
    // compositor that offers the interface at all.
    seat_ = static_cast<wl_seat*>(wl_registry_bind(
        registry, connection_->offered(wl_seat_interface.name)->name, &wl_seat_interface, 1));
    const std::uint32_t global = connection_->offered(idle_protocol_global(protocol))->name;
    if (protocol == IdleProtocol::ext_idle_notify) {
        ext_notifier_ = static_cast<ext_idle_notifier_v1*>(
            wl_registry_bind(registry, global, &ext_idle_notifier_v1_interface, 1));
        ext_notification_ =
            ext_idle_notifier_v1_get_idle_notification(ext_notifier_, kIdleTimeoutMs, seat_);
        ext_idle_notification_v1_add_listener(ext_notification_, &kExtListener, &notices_);
    } else {
        kde_idle_ = static_cast<org_kde_kwin_idle*>(
            wl_registry_bind(registry, global, &org_kde_kwin_idle_interface, 1));
        kde_timeout_ = org_kde_kwin_idle_get_idle_timeout(kde_idle_, seat_, kIdleTimeoutMs);
        org_kde_kwin_idle_timeout_add_listener(kde_timeout_, &kKdeListener, &notices_);
    }
    Clock& clock = system_monotonic_clock();
    if (auto r = connection_->roundtrip(add_millis(clock.now(), kSetUpMs), clock); !r) {
        return cannot_watch(r.error().text);
    }
    return std::nullopt;
}

std::optional<TapFailure> WaylandIdleTap::open() {
    if (!connection_) {
        Clock& clock = system_monotonic_clock();
        auto connection = WaylandConnection::open(add_millis(clock.now(), kSetUpMs), clock);
        if (!connection) return cannot_watch(connection.error().text);
        connection_ = std::move(*connection);
    }
    const std::optional<IdleProtocol> protocol = offered_idle_protocol(*connection_);
    if (!protocol) {
        TapFailure failure{"creating the idle watch failed (the Wayland compositor " +
                               connection_->name() +
                               " offers neither ext_idle_notifier_v1 nor org_kde_kwin_idle "
                               "with a seat; was a different compositor started? idle time is "
                               "not measured for the rest of this run)",
                           true};
        close();
        return failure;
    }
    if (auto failure = watch(*protocol)) {
        close();
        return failure;
    }
    watch_began_ = true;
    return std::nullopt;
}

std::optional<TapFailure> WaylandIdleTap::pump(InputTapSink& sink, int wait_ms) {
    // The compositor counts idle time from the moment the notification was made, as if input
    // had come then; it sends "resumed" only after an "idled".
    if (watch_began_) {
        watch_began_ = false;
        sink.on_resumed();
    }
    const Result<void> read = connection_->read_events(wait_ms);
    // Notices read before a loss still count.
    std::vector<IdleNotice> notices;
    notices.swap(notices_);
    deliver_idle_notices(notices, sink);
    if (read) return std::nullopt;
    TapFailure failure{"the idle watch " + read.error().text +
                           " (did the compositor stop? idle time is measured again once it is "
                           "back)",
                       false};
    close();
    return failure;
}

}  // namespace strimlet
