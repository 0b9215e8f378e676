#include "platform/linux/x11/x11_connect.hpp"

namespace strimlet {
namespace {

// Process-wide, as libXau's buffer is.
std::mutex& connecting() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::unique_lock<std::mutex> try_hold_x11_connect_lock() {
    return std::unique_lock<std::mutex>(connecting(), std::try_to_lock);
}

xcb_connection_t* connect_x11(const char* display_name, int* screen) {
    const std::lock_guard<std::mutex> held(connecting());
    return xcb_connect(display_name, screen);
}

}  // namespace strimlet
