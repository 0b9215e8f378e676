#include "platform/apple/core_audio_probe.hpp"

#include <CoreAudio/CoreAudio.h>

namespace strimlet {

std::int32_t CoreAudioPropertyReader::read_property(std::uint32_t object,
                                                    const AudioPropertyAddress& address,
                                                    std::uint32_t* size, std::uint32_t* data) {
    const AudioObjectPropertyAddress where{address.selector, address.scope, address.element};
    UInt32 io_size = *size;
    const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &io_size, data);
    *size = io_size;
    return status;
}

}  // namespace strimlet
