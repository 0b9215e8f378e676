#include "main/platform.hpp"

namespace strimlet {
namespace {

// Until the X11 source lands, no window is ever in front.
class NoFrontWindow final : public FrontWindowSource {
public:
    std::optional<FrontWindow> poll_front_window_meta() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<FrontWindowSource> make_front_window_source() {
    return std::make_unique<NoFrontWindow>();
}

}  // namespace strimlet
