#include <cstring>

#include "common/result.hpp"

namespace strimlet {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    std::string out;
    out.reserve(std::strlen(text) + 24);
    out.append(text);
    out.append(" (os error ");
    out.append(std::to_string(errnum));
    out.push_back(')');
    return out;
}

}  // namespace strimlet
