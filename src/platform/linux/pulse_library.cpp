#include "platform/linux/pulse_library.hpp"

#include <dlfcn.h>

#include <string>

#include "platform/linux/dynamic_library.hpp"

namespace strimlet {
namespace {

// The library's stable name: the one its run-time package installs, without the development
// package's unversioned link.
constexpr const char* kLibraryName = "libpulse.so.0";

Result<PulseLibrary> load() {
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return Error{"cannot load the PulseAudio client library (" + last_dl_error() +
                     "); install it (on Debian: libpulse0)"};
    }
    PulseLibrary lib{};
    std::string missing;
    bool all = true;
    all &= bind_symbol(handle, "pa_mainloop_new", lib.mainloop_new, missing);
    all &= bind_symbol(handle, "pa_mainloop_free", lib.mainloop_free, missing);
    all &= bind_symbol(handle, "pa_mainloop_get_api", lib.mainloop_get_api, missing);
    all &= bind_symbol(handle, "pa_mainloop_prepare", lib.mainloop_prepare, missing);
    all &= bind_symbol(handle, "pa_mainloop_poll", lib.mainloop_poll, missing);
    all &= bind_symbol(handle, "pa_mainloop_dispatch", lib.mainloop_dispatch, missing);
    all &= bind_symbol(handle, "pa_context_new", lib.context_new, missing);
    all &= bind_symbol(handle, "pa_context_connect", lib.context_connect, missing);
    all &= bind_symbol(handle, "pa_context_disconnect", lib.context_disconnect, missing);
    all &= bind_symbol(handle, "pa_context_unref", lib.context_unref, missing);
    all &= bind_symbol(handle, "pa_context_get_state", lib.context_get_state, missing);
    all &= bind_symbol(handle, "pa_context_get_source_info_list", lib.context_get_source_info_list,
                       missing);
    all &= bind_symbol(handle, "pa_operation_get_state", lib.operation_get_state, missing);
    all &= bind_symbol(handle, "pa_operation_cancel", lib.operation_cancel, missing);
    all &= bind_symbol(handle, "pa_operation_unref", lib.operation_unref, missing);
    if (!all) {
        ::dlclose(handle);
        return Error{std::string("the PulseAudio client library ") + kLibraryName + " lacks " +
                     missing + "; install a current one (on Debian: libpulse0)"};
    }
    // Never closed: the probe's connection lives as long as the process.
    return lib;
}

}  // namespace

const Result<PulseLibrary>& pulse_library() {
    static const Result<PulseLibrary> loaded = load();
    return loaded;
}

}  // namespace strimlet
