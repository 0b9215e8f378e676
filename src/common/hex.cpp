// Lower-case hexadecimal text of a byte string. Kept apart from the cryptography wrapper so
// each platform's wrapper replaces only the calls into its own library.
#include "common/crypto.hpp"

namespace strimlet {

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

}  // namespace strimlet
