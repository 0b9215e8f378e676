// The front window source on Apple systems: one copy of the window server's on-screen window
// list per tick, walked by the platform-free walk, and the registry for the owner's names.
#pragma once

#include <memory>

#include "window_focus/window_list_walk.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {

class CgWindowSource final : public FrontWindowSource {
  public:
    explicit CgWindowSource(std::unique_ptr<ApplicationRegistry> registry)
        : registry_(std::move(registry)) {}
    // Main thread, once per tick; blocks only for the window list copy and the registry query.
    std::optional<FrontWindow> poll_front_window_meta() override;

  private:
    std::unique_ptr<ApplicationRegistry> registry_;
};

}  // namespace strimlet
