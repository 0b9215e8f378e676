// SHA-256, HMAC-SHA256 and random bytes on Apple systems, from CommonCrypto and the system's
// random source, behind the same wrapper that uses OpenSSL on Linux: the Apple build needs
// nothing outside the system. Its twin on Linux is src/platform/linux/crypto_openssl.cpp.
#include "common/crypto.hpp"

#include <CommonCrypto/CommonDigest.h>
#include <CommonCrypto/CommonHMAC.h>
#include <CommonCrypto/CommonRandom.h>

#include <algorithm>

namespace strimlet {

Digest sha256(std::string_view data) {
    // The digest takes 32-bit lengths, so longer input is fed in pieces.
    constexpr std::size_t kPiece = 1u << 30;
    CC_SHA256_CTX context;
    CC_SHA256_Init(&context);
    std::size_t offset = 0;
    do {
        const std::size_t piece = std::min(kPiece, data.size() - offset);
        CC_SHA256_Update(&context, data.data() + offset, static_cast<CC_LONG>(piece));
        offset += piece;
    } while (offset < data.size());
    Digest out{};
    CC_SHA256_Final(out.data(), &context);
    return out;
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
    Digest out{};
    CCHmac(kCCHmacAlgSHA256, key.data(), key.size(), message.data(), message.size(), out.data());
    return out;
}

Result<std::string> secure_random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && CCRandomGenerateBytes(out.data(), count) != kCCSuccess) {
        return Error{"the system's secure random source failed"};
    }
    return out;
}

}  // namespace strimlet
