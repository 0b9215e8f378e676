// Stand-in for CommonCrypto's random header on machines without the Apple SDK: the system
// random source the Apple cryptography wrapper uses, from Apple's public documentation.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef std::int32_t CCRNGStatus;
enum { kCCSuccess = 0 };

CCRNGStatus CCRandomGenerateBytes(void* bytes, size_t count);

}  // extern "C"
