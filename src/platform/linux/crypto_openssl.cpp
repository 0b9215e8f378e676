// SHA-256, HMAC-SHA256 and random bytes on Linux, from OpenSSL's libcrypto (linked in; see the
// top CMakeLists.txt). Its twin on Apple systems is src/platform/apple/crypto_commoncrypto.cpp.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/crypto.hpp"

namespace strimlet {
namespace {

// A digest, an HMAC and random bytes need no configuration file and no table of every
// algorithm by name; without them the first call costs about a millisecond less, and a
// broken system openssl.cnf cannot get in the way. OpenSSL runs this once per process.
void init_openssl() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                        nullptr);
}

}  // namespace

Digest sha256(std::string_view data) {
    init_openssl();
    Digest out{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
    init_openssl();
    Digest out{};
    unsigned int len = 0;
    // OpenSSL refuses a null key pointer even with length 0; an empty key is legitimate HMAC.
    static const unsigned char empty = 0;
    const void* key_ptr = key.empty() ? static_cast<const void*>(&empty) : key.data();
    HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
    return out;
}

Result<std::string> secure_random_bytes(std::size_t count) {
    init_openssl();
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        return Error{"the system's secure random source failed"};
    }
    return out;
}

}  // namespace strimlet
