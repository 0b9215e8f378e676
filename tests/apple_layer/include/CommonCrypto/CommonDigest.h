// Stand-in for CommonCrypto's digest header on machines without the Apple SDK: the SHA-256
// calls the Apple cryptography wrapper uses, from Apple's public documentation.
#pragma once

#include <cstdint>

extern "C" {

typedef std::uint32_t CC_LONG;
#define CC_SHA256_DIGEST_LENGTH 32

// The real context is a fixed block of state words; the stand-in keeps a handle to its own.
typedef struct CC_SHA256state_st {
    void* stand_in;
} CC_SHA256_CTX;

int CC_SHA256_Init(CC_SHA256_CTX* c);
int CC_SHA256_Update(CC_SHA256_CTX* c, const void* data, CC_LONG len);
int CC_SHA256_Final(unsigned char* md, CC_SHA256_CTX* c);

}  // extern "C"
