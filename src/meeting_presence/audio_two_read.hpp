// Whether the default audio input device is running in any process, decided by two property
// reads through an injected reader. The Apple adapter's reader wraps AudioObjectGetPropertyData;
// the decision itself stays platform-free so it is tested everywhere with a scripted reader.
#pragma once

#include <cstdint>

namespace strimlet {

// Four-character codes read as big-endian 32-bit numbers, as the audio framework defines them.
constexpr std::uint32_t four_char_code(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

struct AudioPropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
    friend bool operator==(const AudioPropertyAddress&, const AudioPropertyAddress&) = default;
};

inline constexpr std::uint32_t kAudioSystemObject = 1;
inline constexpr std::uint32_t kAudioUnknownObject = 0;
inline constexpr std::uint32_t kScopeGlobal = four_char_code("glob");
inline constexpr std::uint32_t kElementMain = 0;
inline constexpr std::uint32_t kSelectorDefaultInputDevice = four_char_code("dIn ");
// "Is the device running in any process". 'goin' would ask whether it runs in this process,
// which is false for an observer that never records, so another application's call would
// never show.
inline constexpr std::uint32_t kSelectorDeviceIsRunningSomewhere = four_char_code("gone");

inline constexpr AudioPropertyAddress kDefaultInputDeviceAddress{kSelectorDefaultInputDevice,
                                                                 kScopeGlobal, kElementMain};
inline constexpr AudioPropertyAddress kRunningSomewhereAddress{kSelectorDeviceIsRunningSomewhere,
                                                               kScopeGlobal, kElementMain};

class AudioPropertyReader {
  public:
    virtual ~AudioPropertyReader() = default;
    // Main thread; blocks for one synchronous property read. Reads one 32-bit value of `object`
    // into *data (size in *size, 4 on entry, no qualifier) and returns the framework's status,
    // 0 meaning success.
    virtual std::int32_t read_property(std::uint32_t object, const AudioPropertyAddress& address,
                                       std::uint32_t* size, std::uint32_t* data) = 0;
};

// Main thread, once per tick; blocks for at most two property reads. True exactly when the
// current default input device exists and some process runs it; every failure gives false.
bool default_input_running_somewhere(AudioPropertyReader& reader);

}  // namespace strimlet
