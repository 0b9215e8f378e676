// Any double is written with the same significant digits as std::to_chars's shortest form
// (the writer finds them another way, as Apple's library lacks to_chars for doubles before
// macOS 13.3), and the text reads back to the same double.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/json.hpp"

namespace {

// The significant digits of a decimal text: no sign, point or exponent, no leading or trailing
// zeros.
std::string significant_digits(std::string_view text) {
    std::string digits;
    for (char c : text.substr(0, text.find_first_of("eE"))) {
        if (c >= '0' && c <= '9' && !(c == '0' && digits.empty())) digits += c;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size != sizeof(double)) return -1;
    double d = 0;
    std::memcpy(&d, data, sizeof d);
    std::string text;
    strimlet::write_json_double(d, text);
    if (!std::isfinite(d)) {
        if (text != "null") std::abort();
        return 0;
    }
    if (d == 0.0) return 0;
    char reference[64];
    const auto r =
        std::to_chars(reference, reference + sizeof reference, d, std::chars_format::scientific);
    if (significant_digits(text) != significant_digits(std::string_view(reference, r.ptr))) {
        std::abort();
    }
    if (std::strtod(text.c_str(), nullptr) != d) std::abort();
    return 0;
}
