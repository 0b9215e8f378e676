// Binding a library loaded at run time: libraries that only some runs need (the sound server's,
// the session bus's) are opened with dlopen, and each call they make is looked up by name.
#pragma once

#include <dlfcn.h>

#include <string>

namespace strimlet {

// Why the last dlopen or dlsym failed, for an error line.
inline std::string last_dl_error() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown reason";
}

// Points `slot` at `name` in `handle`. On failure the first missing name is kept in `missing`,
// so one error can say what the installed library lacks.
template <typename Function>
bool bind_symbol(void* handle, const char* name, Function& slot, std::string& missing) {
    void* found = ::dlsym(handle, name);
    if (found == nullptr) {
        if (missing.empty()) missing = name;
        return false;
    }
    slot = reinterpret_cast<Function>(found);
    return true;
}

}  // namespace strimlet
