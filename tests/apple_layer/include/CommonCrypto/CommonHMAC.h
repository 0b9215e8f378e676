// Stand-in for CommonCrypto's HMAC header on machines without the Apple SDK: the one-shot
// HMAC call the Apple cryptography wrapper uses, from Apple's public documentation.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef std::uint32_t CCHmacAlgorithm;
enum { kCCHmacAlgSHA256 = 2 };

void CCHmac(CCHmacAlgorithm algorithm, const void* key, size_t keyLength, const void* data,
            size_t dataLength, void* macOut);

}  // extern "C"
