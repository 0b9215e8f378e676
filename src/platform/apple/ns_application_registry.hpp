// The running-application registry on Apple systems, behind a plain C++ interface so the
// window source stays C++: only ns_application_registry.mm speaks Objective-C.
#pragma once

#include <memory>

#include "window_focus/window_list_walk.hpp"

namespace strimlet {

// NSRunningApplication: bundle identifier and the executable URL's last path component, each
// query inside an autorelease pool of its own.
std::unique_ptr<ApplicationRegistry> make_running_application_registry();

}  // namespace strimlet
