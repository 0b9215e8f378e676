#include "main/platform.hpp"

namespace strimlet {
namespace {

// Until the PulseAudio probe lands, no input device is ever seen running.
class NoAudio final : public AudioProbe {
public:
    bool probe_audio_active() override { return false; }
};

}  // namespace

std::unique_ptr<AudioProbe> make_audio_probe() { return std::make_unique<NoAudio>(); }

}  // namespace strimlet
