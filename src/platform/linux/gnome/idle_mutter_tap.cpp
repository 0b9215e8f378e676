#include "platform/linux/gnome/idle_mutter_tap.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/wayland/idle_tap.hpp"

namespace strimlet {
namespace {

constexpr const char* kService = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kInterface = "org.gnome.Mutter.IdleMonitor";

TapFailure cannot_watch(const std::string& why) {
    return {"creating the idle watch failed (" + why +
                "; is GNOME Shell running on this session bus? idle time is measured again once "
                "its idle monitor answers)",
            false};
}

TapFailure lost(const std::string& why) {
    return {"the idle watch lost the D-Bus session bus (" + why +
                "; did the session end? idle time is measured again once it is back)",
            false};
}

}  // namespace

void MutterIdleTap::close() {
    if (match_ != nullptr) sd_bus_library()->slot_unref(match_);
    match_ = nullptr;
    // Mutter drops the watches of a peer that leaves the bus.
    bus_.reset();
    owner_.clear();
    idle_watch_ = 0;
    active_watch_ = 0;
    need_active_watch_ = false;
    notices_.clear();
}

std::optional<TapFailure> MutterIdleTap::call_for_number(const char* method, const char* reply_type,
                                                         std::uint64_t* out,
                                                         const char* argument_types,
                                                         std::uint64_t argument) {
    const SdBusLibrary& lib = *sd_bus_library();
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without the C compound literal
    sd_bus_message* reply = nullptr;
    int r = lib.call_method(bus_.get(), kService, kPath, kInterface, method, &error, &reply,
                            argument_types, argument);
    if (r < 0) {
        std::string why =
            std::string(kService) + "." + method + " failed: " + sd_bus_failure(r, &error);
        lib.error_free(&error);
        return cannot_watch(why);
    }
    if (reply_type[0] == 't') {
        r = lib.message_read(reply, "t", out);
    } else {
        std::uint32_t narrow = 0;
        r = lib.message_read(reply, "u", &narrow);
        *out = narrow;
    }
    const char* sender = lib.message_get_sender(reply);
    if (r >= 0 && sender != nullptr) owner_ = sender;
    lib.message_unref(reply);
    if (r < 0) {
        return cannot_watch(std::string("the reply to ") + kService + "." + method +
                            " is not the number expected: " + sd_bus_failure(r));
    }
    return std::nullopt;
}

std::optional<TapFailure> MutterIdleTap::add_active_watch() {
    std::uint64_t id = 0;
    if (auto failure = call_for_number("AddUserActiveWatch", "u", &id, "", 0)) return failure;
    active_watch_ = static_cast<std::uint32_t>(id);
    need_active_watch_ = false;
    return std::nullopt;
}

int MutterIdleTap::on_watch_fired(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* self = static_cast<MutterIdleTap*>(data);
    const SdBusLibrary& lib = *sd_bus_library();
    const char* sender = lib.message_get_sender(message);
    // Any peer on the session bus may send a signal of this name to this connection.
    if (sender == nullptr || self->owner_ != sender) return 0;
    std::uint32_t id = 0;
    if (lib.message_read(message, "u", &id) < 0) return 0;
    if (id != 0 && id == self->idle_watch_) {
        self->notices_.push_back({false, kIdleTimeoutMs});
        // Watching for input only while idle: a watch kept through typing would fire, and be
        // added again, for every key.
        if (self->active_watch_ == 0) self->need_active_watch_ = true;
    } else if (id != 0 && id == self->active_watch_) {
        // A user-active watch fires once and is gone.
        self->active_watch_ = 0;
        self->notices_.push_back({true, 0});
    }
    return 0;
}

std::optional<TapFailure> MutterIdleTap::open() {
    const auto& lib = sd_bus_library();
    if (!lib) return TapFailure{"creating the idle watch failed (" + lib.error().text + ")", true};
    auto bus = open_session_bus();
    if (!bus) return cannot_watch(bus.error().text);
    bus_ = std::move(*bus);
    // The match first, so no signal for the watches below can come before it.
    int r = lib->match_signal(bus_.get(), &match_, nullptr, kPath, kInterface, "WatchFired",
                              &MutterIdleTap::on_watch_fired, this);
    if (r < 0) {
        close();
        return cannot_watch("subscribing to the idle monitor's signals failed: " +
                            sd_bus_failure(r));
    }
    std::uint64_t idle_ms = 0;
    std::uint64_t watch = 0;
    std::optional<TapFailure> failure = call_for_number("GetIdletime", "t", &idle_ms, "", 0);
    if (!failure) failure = call_for_number("AddIdleWatch", "u", &watch, "t", kIdleTimeoutMs);
    if (failure) {
        close();
        return failure;
    }
    idle_watch_ = static_cast<std::uint32_t>(watch);
    // The monitor knows when input last came, so the start needs no guess.
    if (idle_ms >= kIdleTimeoutMs) {
        notices_.push_back({false, idle_ms});
        need_active_watch_ = true;
    } else {
        notices_.push_back({true, 0});
    }
    return std::nullopt;
}

std::optional<TapFailure> MutterIdleTap::process_all() {
    const SdBusLibrary& lib = *sd_bus_library();
    // A call reads whatever else arrived before its reply into the library's queue, where poll
    // cannot see it: everything queued is handled before the pump waits again.
    for (;;) {
        const int r = lib.process(bus_.get(), nullptr);
        if (r < 0) return lost(sd_bus_failure(r));
        if (r > 0) continue;
        if (!need_active_watch_) return std::nullopt;
        if (auto failure = add_active_watch()) return failure;
    }
}

std::optional<TapFailure> MutterIdleTap::pump(InputTapSink& sink, int wait_ms) {
    const SdBusLibrary& lib = *sd_bus_library();
    // Messages already read by the calls of open() wait in the library's queue, not the socket.
    std::optional<TapFailure> failure = process_all();
    if (!failure) {
        const int events = lib.get_events(bus_.get());
        pollfd p{lib.get_fd(bus_.get()), static_cast<short>(events < 0 ? POLLIN : events), 0};
        if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
            failure = lost(std::string("waiting failed: ") + std::strerror(errno));
        } else {
            failure = process_all();
        }
    }
    // Notices read before a loss still count.
    std::vector<MutterNotice> notices;
    notices.swap(notices_);
    for (const MutterNotice& notice : notices) {
        if (notice.resumed) {
            sink.on_resumed();
        } else {
            sink.on_idled(notice.idle_ms);
        }
    }
    if (failure) close();
    return failure;
}

}  // namespace strimlet
