#include "platform/linux/pulse_library.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/utf8.hpp"
#include "platform/linux/dynamic_library.hpp"

namespace strimlet {
namespace {

// The library's stable name: the one its run-time package installs, without the development
// package's unversioned link.
constexpr const char* kLibraryName = "libpulse.so.0";
constexpr const char* kLogPrefix =
    "[strimlet] meeting.presence: the PulseAudio client library says: ";

// The log's target is set through libpulsecommon, which libpulse loads; these calls are not in
// its public headers, so only opaque pointers cross them.
using ParseLogTarget = void* (*)(const char*);
using SetLogTarget = int (*)(void*);
using FreeLogTarget = void (*)(void*);

struct LogTargetCalls {
    ParseLogTarget parse = nullptr;
    SetLogTarget set = nullptr;
    FreeLogTarget free = nullptr;

    bool point_at(const std::string& where) const {
        void* target = parse(where.c_str());
        if (target == nullptr) return false;
        const bool set_ok = set(target) == 0;
        free(target);
        return set_ok;
    }
};

// Points the library's log at a pipe and returns the pipe's read end, or -1.
int take_library_log(void* handle) {
    LogTargetCalls calls;
    std::string missing;
    if (!bind_symbol(handle, "pa_log_parse_target", calls.parse, missing) ||
        !bind_symbol(handle, "pa_log_set_target", calls.set, missing) ||
        !bind_symbol(handle, "pa_log_target_free", calls.free, missing)) {
        return -1;
    }
    // Quiet first: a failure to open the pipe below is itself logged, and must not reach
    // standard error either.
    if (!calls.point_at("null")) return -1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // Room for many messages between two drains; the library's own end blocks when full.
    (void)::fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);
    // The library opens the path itself and keeps its own descriptor.
    const bool taken = calls.point_at("file:/proc/self/fd/" + std::to_string(ends[1]));
    ::close(ends[1]);
    if (!taken) {
        ::close(ends[0]);
        return -1;
    }
    return ends[0];
}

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
    all &= bind_symbol(handle, "pa_context_get_server_info", lib.context_get_server_info, missing);
    all &= bind_symbol(handle, "pa_context_set_subscribe_callback",
                       lib.context_set_subscribe_callback, missing);
    all &= bind_symbol(handle, "pa_context_subscribe", lib.context_subscribe, missing);
    all &= bind_symbol(handle, "pa_operation_get_state", lib.operation_get_state, missing);
    all &= bind_symbol(handle, "pa_operation_cancel", lib.operation_cancel, missing);
    all &= bind_symbol(handle, "pa_operation_unref", lib.operation_unref, missing);
    if (!all) {
        ::dlclose(handle);
        return Error{std::string("the PulseAudio client library ") + kLibraryName + " lacks " +
                     missing + "; install a current one (on Debian: libpulse0)"};
    }
    lib.log_fd = take_library_log(handle);
    // Never closed: the probe's connection lives as long as the process.
    return lib;
}

}  // namespace

std::vector<std::string> PulseLogLines::feed(std::string_view bytes) {
    std::vector<std::string> out;
    partial_.append(bytes);
    std::size_t start = 0;
    for (std::size_t feed = partial_.find('\n'); feed != std::string::npos;
         feed = partial_.find('\n', start)) {
        take_message(std::string_view(partial_).substr(start, feed - start), out);
        start = feed + 1;
    }
    partial_.erase(0, start);
    // A message without an end is taken as it stands rather than kept growing.
    if (partial_.size() > kMaxPartialBytes) {
        take_message(partial_, out);
        partial_.clear();
    }
    return out;
}

void PulseLogLines::take_message(std::string_view message, std::vector<std::string>& out) {
    const std::string clean = without_control_characters(repair_utf8(message));
    const std::string text(trim_unicode_whitespace(utf8_prefix(clean, kMaxTextBytes)));
    if (text.empty() || said_enough_ || said_.count(text) != 0) return;
    if (said_.size() == kMaxRemembered) {
        said_enough_ = true;
        out.push_back(std::string(kLogPrefix) +
                      "more than this; its further messages are not shown\n");
        return;
    }
    said_.insert(text);
    out.push_back(kLogPrefix + text + "\n");
}

const Result<PulseLibrary>& pulse_library() {
    static const Result<PulseLibrary> loaded = load();
    return loaded;
}

}  // namespace strimlet
