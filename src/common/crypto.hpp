// SHA-256, HMAC-SHA256 and random bytes from the platform's cryptography library. No
// cryptography is written by hand.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace strimlet {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view message);
std::string hex_lower(const std::uint8_t* data, std::size_t size);
inline std::string hex_lower(const Digest& d) { return hex_lower(d.data(), d.size()); }

// Bytes from the operating system's secure random source.
Result<std::string> secure_random_bytes(std::size_t count);

}  // namespace strimlet
