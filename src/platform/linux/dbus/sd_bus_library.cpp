#include "platform/linux/dbus/sd_bus_library.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/linux/dynamic_library.hpp"

namespace strimlet {
namespace {

// The run-time package's versioned name: the unversioned link comes only with the development
// package, which a desktop user does not have.
constexpr const char* kLibraryName = "libsystemd.so.0";

Result<SdBusLibrary> load() {
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return Error{"cannot load the D-Bus client library (" + last_dl_error() +
                     "); install it (on Debian: libsystemd0)"};
    }
    SdBusLibrary lib{};
    std::string missing;
    bool all = true;
    all &= bind_symbol(handle, "sd_bus_open_user", lib.open_user, missing);
    all &= bind_symbol(handle, "sd_bus_flush_close_unref", lib.flush_close_unref, missing);
    all &= bind_symbol(handle, "sd_bus_get_fd", lib.get_fd, missing);
    all &= bind_symbol(handle, "sd_bus_get_events", lib.get_events, missing);
    all &= bind_symbol(handle, "sd_bus_get_timeout", lib.get_timeout, missing);
    all &= bind_symbol(handle, "sd_bus_process", lib.process, missing);
    all &= bind_symbol(handle, "sd_bus_get_unique_name", lib.get_unique_name, missing);
    all &= bind_symbol(handle, "sd_bus_call_method", lib.call_method, missing);
    all &= bind_symbol(handle, "sd_bus_call_method_async", lib.call_method_async, missing);
    all &= bind_symbol(handle, "sd_bus_call", lib.call, missing);
    all &=
        bind_symbol(handle, "sd_bus_message_new_method_call", lib.message_new_method_call, missing);
    all &= bind_symbol(handle, "sd_bus_message_new_signal", lib.message_new_signal, missing);
    all &= bind_symbol(handle, "sd_bus_send", lib.send, missing);
    all &= bind_symbol(handle, "sd_bus_message_append", lib.message_append, missing);
    all &= bind_symbol(handle, "sd_bus_match_signal", lib.match_signal, missing);
    all &= bind_symbol(handle, "sd_bus_add_match_async", lib.add_match_async, missing);
    all &= bind_symbol(handle, "sd_bus_add_object", lib.add_object, missing);
    all &= bind_symbol(handle, "sd_bus_slot_unref", lib.slot_unref, missing);
    all &= bind_symbol(handle, "sd_bus_message_read", lib.message_read, missing);
    all &= bind_symbol(handle, "sd_bus_message_skip", lib.message_skip, missing);
    all &=
        bind_symbol(handle, "sd_bus_message_enter_container", lib.message_enter_container, missing);
    all &=
        bind_symbol(handle, "sd_bus_message_exit_container", lib.message_exit_container, missing);
    all &= bind_symbol(handle, "sd_bus_message_get_sender", lib.message_get_sender, missing);
    all &=
        bind_symbol(handle, "sd_bus_message_is_method_call", lib.message_is_method_call, missing);
    all &= bind_symbol(handle, "sd_bus_message_unref", lib.message_unref, missing);
    all &= bind_symbol(handle, "sd_bus_reply_method_return", lib.reply_method_return, missing);
    all &= bind_symbol(handle, "sd_bus_reply_method_errorf", lib.reply_method_errorf, missing);
    all &= bind_symbol(handle, "sd_bus_error_free", lib.error_free, missing);
    if (!all) {
        ::dlclose(handle);
        return Error{std::string("the D-Bus client library ") + kLibraryName + " lacks " + missing +
                     "; install a current one (on Debian: libsystemd0)"};
    }
    // Never closed: a desktop source's connection lives as long as the process.
    return lib;
}

}  // namespace

const Result<SdBusLibrary>& sd_bus_library() {
    static const Result<SdBusLibrary> loaded = load();
    return loaded;
}

void SdBusCloser::operator()(sd_bus* bus) const {
    // A connection exists only once the library loaded.
    if (bus != nullptr) sd_bus_library()->flush_close_unref(bus);
}

SourceWait session_bus_wait(sd_bus* bus) {
    const SdBusLibrary& lib = *sd_bus_library();
    SourceWait wait{false, {}, std::nullopt};
    const int fd = lib.get_fd(bus);
    const int events = lib.get_events(bus);
    std::uint64_t due_usec = UINT64_MAX;
    if (fd < 0 || events < 0 || lib.get_timeout(bus, &due_usec) < 0) {
        wait.due = Instant{};
        return wait;
    }
    wait.descriptors.push_back(WaitDescriptor{fd, static_cast<short>(events)});
    // sd-bus gives the time on CLOCK_MONOTONIC, the clock Instants of the main loop are read from.
    if (due_usec != UINT64_MAX) {
        wait.due = Instant{static_cast<std::int64_t>(due_usec / 1'000'000),
                           static_cast<std::int64_t>(due_usec % 1'000'000) * 1000};
    }
    return wait;
}

std::string sd_bus_failure(int negative_errno, const sd_bus_error* error) {
    if (error != nullptr && error->message != nullptr) {
        std::string text = error->message;
        if (error->name != nullptr) text += std::string(" (") + error->name + ")";
        return text;
    }
    return os_error_text(-negative_errno);
}

Result<SdBusConnection> open_session_bus() {
    const auto& lib = sd_bus_library();
    if (!lib) return lib.error();
    sd_bus* raw = nullptr;
    const int r = lib->open_user(&raw);
    if (r < 0) {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return Error{"cannot connect to the D-Bus session bus (" + sd_bus_failure(r) + "); " +
                     (address != nullptr
                          ? "check DBUS_SESSION_BUS_ADDRESS (" + std::string(address) + ")"
                          : std::string("DBUS_SESSION_BUS_ADDRESS is not set"))};
    }
    return SdBusConnection(raw);
}

}  // namespace strimlet
