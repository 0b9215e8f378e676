#include "main/platform.hpp"

namespace strimlet {
namespace {

// Until the X11 source lands, no window is ever in front.
class NoFrontWindow final : public FrontWindowSource {
public:
    std::optional<FrontWindow> poll_front_window_meta() override { return std::nullopt; }
};

class SilentAudio final : public AudioProbe {
public:
    bool probe_audio_active() override { return false; }
};

}  // namespace

std::unique_ptr<FrontWindowSource> make_front_window_source() {
    return std::make_unique<NoFrontWindow>();
}

std::unique_ptr<AudioProbe> make_audio_probe() { return std::make_unique<SilentAudio>(); }

}  // namespace strimlet
