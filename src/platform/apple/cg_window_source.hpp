// The front window source on Apple systems: one copy of the window server's on-screen window
// list per tick, walked by the platform-free walk, and the registry for the owner's names.
#pragma once

#include <memory>

#include "window_focus/front_window_source.hpp"
#include "window_focus/window_list_walk.hpp"

namespace strimlet {

class CgWindowSource final : public FrontWindowSource {
  public:
    // Main thread, once at start. Says on standard error, in one line, when the Screen
    // Recording permission is missing: without it the window list carries no other
    // application's window name, so no meeting in a browser is ever seen.
    explicit CgWindowSource(std::unique_ptr<ApplicationRegistry> registry);
    // Main thread, once per tick; blocks only for the window list copy and the registry query.
    std::optional<FrontWindow> poll_front_window_meta() override;

  private:
    std::unique_ptr<ApplicationRegistry> registry_;
};

}  // namespace strimlet
