// The D-Bus client library (systemd's sd-bus), loaded only when a desktop that answers over
// D-Bus needs it, or when a Wayland window's app id names no desktop entry and the bus is asked
// which program holds which name. X11 desktops never do: linking it would map libsystemd into
// every run for the sessions that seldom or never talk to the session bus.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "common/result.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {

// The calls the desktop sources make, typed from the library's own header. The variadic ones
// (call_method, message_read, message_append, reply_method_return) take sd-bus's type strings.
struct SdBusLibrary {
    decltype(&::sd_bus_open_user) open_user;
    decltype(&::sd_bus_flush_close_unref) flush_close_unref;
    decltype(&::sd_bus_get_fd) get_fd;
    decltype(&::sd_bus_get_events) get_events;
    decltype(&::sd_bus_get_timeout) get_timeout;
    decltype(&::sd_bus_process) process;
    decltype(&::sd_bus_get_unique_name) get_unique_name;
    decltype(&::sd_bus_call_method) call_method;
    decltype(&::sd_bus_call_method_async) call_method_async;
    decltype(&::sd_bus_call) call;
    decltype(&::sd_bus_message_new_method_call) message_new_method_call;
    decltype(&::sd_bus_message_new_signal) message_new_signal;
    decltype(&::sd_bus_send) send;
    decltype(&::sd_bus_message_append) message_append;
    decltype(&::sd_bus_match_signal) match_signal;
    decltype(&::sd_bus_add_match_async) add_match_async;
    decltype(&::sd_bus_add_object) add_object;
    decltype(&::sd_bus_slot_unref) slot_unref;
    decltype(&::sd_bus_message_read) message_read;
    decltype(&::sd_bus_message_skip) message_skip;
    decltype(&::sd_bus_message_enter_container) message_enter_container;
    decltype(&::sd_bus_message_exit_container) message_exit_container;
    decltype(&::sd_bus_message_get_sender) message_get_sender;
    decltype(&::sd_bus_message_is_method_call) message_is_method_call;
    decltype(&::sd_bus_message_unref) message_unref;
    decltype(&::sd_bus_reply_method_return) reply_method_return;
    decltype(&::sd_bus_reply_method_errorf) reply_method_errorf;
    decltype(&::sd_bus_error_free) error_free;
};

// Any thread; the first call blocks while the library loads, and every later call gives the
// same outcome. The library stays loaded for the life of the process. The error says what
// could not be loaded and what to install.
const Result<SdBusLibrary>& sd_bus_library();

// One connection to the user's session bus, closed (after flushing) when it goes.
struct SdBusCloser {
    void operator()(sd_bus* bus) const;
};
using SdBusConnection = std::unique_ptr<sd_bus, SdBusCloser>;

// Connects to the session bus that DBUS_SESSION_BUS_ADDRESS names (or the user's default one).
// The handshake finishes as the connection is first used; the error names the reason and the
// variable to check.
Result<SdBusConnection> open_session_bus();

// Main thread, after the step's sd_bus_process calls: what `bus` waits on before it has more to
// take in: its socket with the events sd-bus asks for, and the time by which sd_bus_process must
// run again (a call's timeout; at once when messages already read wait in its queue). A broken
// connection is due at once, so the next read reports it.
SourceWait session_bus_wait(sd_bus* bus);

// sd-bus reports failures as negative errno values: the text for one, for stderr lines.
std::string sd_bus_failure(int negative_errno, const sd_bus_error* error = nullptr);

}  // namespace strimlet
