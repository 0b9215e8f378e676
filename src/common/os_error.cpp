#include <cstring>

#include "common/result.hpp"
#include "common/strerror_text.hpp"

namespace strimlet {

std::string os_error_text(int errnum) {
    char buf[256];
    buf[0] = '\0';
    const char* text = strerror_r_text(strerror_r(errnum, buf, sizeof buf), buf);
    std::string out;
    out.reserve(std::strlen(text) + 24);
    out.append(text);
    out.append(" (os error ");
    out.append(std::to_string(errnum));
    out.push_back(')');
    return out;
}

}  // namespace strimlet
