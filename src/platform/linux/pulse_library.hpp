// The PulseAudio client library, loaded when the audio probe first needs it. Only meeting
// presence asks about the microphone; linking libpulse into the program would map it and its
// two dozen dependencies (D-Bus, systemd, codecs) into every run, about 2.5 MiB of memory and
// part of the start-up time, for a feature most runs leave off.
#pragma once

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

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
    decltype(&::pa_operation_get_state) operation_get_state;
    decltype(&::pa_operation_cancel) operation_cancel;
    decltype(&::pa_operation_unref) operation_unref;
};

// Any thread; the first call blocks while the library loads, and every later call gives the
// same outcome. The library stays loaded for the life of the process. The error says what
// could not be loaded and what to install.
const Result<PulseLibrary>& pulse_library();

}  // namespace strimlet
