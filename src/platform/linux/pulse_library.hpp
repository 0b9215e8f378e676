// The PulseAudio client library, loaded when the audio probe first needs it. Only meeting
// presence asks about the microphone; linking libpulse into the program would map it and its
// two dozen dependencies (D-Bus, systemd, codecs) into every run, about 2.5 MiB of memory and
// part of the start-up time, for a feature most runs leave off.
#pragma once

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/subscribe.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace strimlet {

// The calls the probe makes, typed from the library's own headers.
struct PulseLibrary {
    decltype(&::pa_mainloop_new) mainloop_new;
    decltype(&::pa_mainloop_free) mainloop_free;
    decltype(&::pa_mainloop_get_api) mainloop_get_api;
    decltype(&::pa_mainloop_prepare) mainloop_prepare;
    decltype(&::pa_mainloop_poll) mainloop_poll;
    decltype(&::pa_mainloop_dispatch) mainloop_dispatch;
    decltype(&::pa_context_new) context_new;
    decltype(&::pa_context_connect) context_connect;
    decltype(&::pa_context_disconnect) context_disconnect;
    decltype(&::pa_context_unref) context_unref;
    decltype(&::pa_context_get_state) context_get_state;
    decltype(&::pa_context_get_source_info_list) context_get_source_info_list;
    decltype(&::pa_context_get_server_info) context_get_server_info;
    decltype(&::pa_context_set_subscribe_callback) context_set_subscribe_callback;
    decltype(&::pa_context_subscribe) context_subscribe;
    decltype(&::pa_operation_get_state) operation_get_state;
    decltype(&::pa_operation_cancel) operation_cancel;
    decltype(&::pa_operation_unref) operation_unref;
    // The library writes its own messages straight to standard error, unprefixed, and again on
    // every connection attempt (for one, when XDG_RUNTIME_DIR belongs to another user). Its log
    // is pointed at a pipe instead; this is the pipe's non-blocking read end, which the probe
    // drains into its own lines. -1 when the log could not be redirected: it is then silenced
    // where the library allows, else left as the library has it.
    int log_fd = -1;
};

// Any thread; the first call blocks while the library loads, and every later call gives the
// same outcome. The library stays loaded for the life of the process. The error says what
// could not be loaded and what to install.
const Result<PulseLibrary>& pulse_library();

// Turns what the library wrote to its log into the observer's own diagnostic lines: one per
// message, prefixed, control characters removed, and each text said once only, since the
// library repeats a standing cause on every attempt. What it keeps is bounded.
class PulseLogLines {
  public:
    static constexpr std::size_t kMaxTextBytes = 512;
    static constexpr std::size_t kMaxRemembered = 32;
    static constexpr std::size_t kMaxPartialBytes = 16 * 1024;

    // Bytes read from the log, in order; the lines to write now, each ending in a line feed.
    std::vector<std::string> feed(std::string_view bytes);

  private:
    void take_message(std::string_view message, std::vector<std::string>& out);

    std::string partial_;
    std::set<std::string> said_;
    bool said_enough_ = false;
};

}  // namespace strimlet
