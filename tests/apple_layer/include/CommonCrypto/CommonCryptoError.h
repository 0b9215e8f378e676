// Stand-in for CommonCrypto's status header on machines without the Apple SDK: the status
// codes, from Apple's public documentation. As there, they are the members of an unnamed
// enumeration and the status types plain 32-bit integers.
#pragma once

#include <cstdint>

extern "C" {

enum {
    kCCSuccess = 0,
    kCCParamError = -4300,
    kCCBufferTooSmall = -4301,
    kCCMemoryFailure = -4302,
    kCCAlignmentError = -4303,
    kCCDecodeError = -4304,
    kCCUnimplemented = -4305,
    kCCOverflow = -4306,
    kCCRNGFailure = -4307,
    kCCUnspecifiedError = -4308,
    kCCCallSequenceError = -4309,
    kCCKeySizeError = -4310,
    kCCInvalidKey = -4311
};
typedef std::int32_t CCStatus;
typedef std::int32_t CCCryptorStatus;

}  // extern "C"
