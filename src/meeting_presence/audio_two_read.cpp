#include "meeting_presence/audio_two_read.hpp"

namespace strimlet {

bool default_input_running_somewhere(AudioPropertyReader& reader) {
    std::uint32_t device = kAudioUnknownObject;
    std::uint32_t size = sizeof device;
    if (reader.read_property(kAudioSystemObject, kDefaultInputDeviceAddress, &size, &device) != 0) {
        return false;
    }
    // No default input device at all: nothing can be recording.
    if (device == kAudioUnknownObject) return false;

    // The size written back is not trusted for anything; the value was zeroed before the call.
    std::uint32_t running = 0;
    size = sizeof running;
    const std::int32_t status =
        reader.read_property(device, kRunningSomewhereAddress, &size, &running);
    return status == 0 && running != 0;
}

}  // namespace strimlet
