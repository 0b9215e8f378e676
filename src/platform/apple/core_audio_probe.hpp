// The audio probe on Apple systems: the platform-free two-read algorithm over CoreAudio's
// synchronous property reads. No listener, no cache: every probe asks afresh.
#pragma once

#include "meeting_presence/audio_probe.hpp"
#include "meeting_presence/audio_two_read.hpp"

namespace strimlet {

// AudioObjectGetPropertyData with no qualifier.
class CoreAudioPropertyReader final : public AudioPropertyReader {
  public:
    // Main thread; blocks for one synchronous property read.
    std::int32_t read_property(std::uint32_t object, const AudioPropertyAddress& address,
                               std::uint32_t* size, std::uint32_t* data) override;
};

class CoreAudioProbe final : public AudioProbe {
  public:
    // Main thread, once per tick; blocks for at most two synchronous property reads.
    bool probe_audio_active() override { return default_input_running_somewhere(reader_); }

  private:
    CoreAudioPropertyReader reader_;
};

}  // namespace strimlet
