// One X connection made at a time in this process. libxcb reads the X authority file through
// libXau, which keeps the file's name in a static buffer: two threads connecting at once (the
// window source's connect thread and the cadence tap thread) race on it. Every connection goes
// through this lock, and so does a library call that connects on its own (libpulse reads the
// sound server's address from the X display when it makes a context).
#pragma once

#include <xcb/xcb.h>

#include <mutex>

namespace strimlet {

// Any thread; blocks while another thread connects, then for the connection itself.
xcb_connection_t* connect_x11(const char* display_name, int* screen);

// Any thread; never blocks. For a library call that may connect to the X display by itself:
// the lock, held, when no other thread is connecting; otherwise a lock that owns nothing, and
// the caller tries again later (a connection to a server that never answers holds the lock
// for good, and the poll loop must not wait on it).
std::unique_lock<std::mutex> try_hold_x11_connect_lock();

}  // namespace strimlet
