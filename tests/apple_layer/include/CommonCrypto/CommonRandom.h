// Stand-in for CommonCrypto's random header on machines without the Apple SDK: the system
// random source the Apple cryptography wrapper uses, from Apple's public documentation.
#pragma once

#include <CommonCrypto/CommonCryptoError.h>

#include <cstddef>

extern "C" {

typedef CCCryptorStatus CCRNGStatus;

CCRNGStatus CCRandomGenerateBytes(void* bytes, size_t count);

}  // extern "C"
