// The text strerror_r gave, whichever of its two forms the C library declares: the POSIX one
// fills the buffer and returns 0 or an error number; the GNU one returns the text, which may be
// a static string instead of the buffer. Overloads on the result pick the right reading when
// compiled, so shared code needs no test of the platform.
#pragma once

namespace strimlet {

// GNU form: the text is the result.
inline const char* strerror_r_text(const char* result, const char* /*buffer*/) {
    return result != nullptr ? result : "unknown error";
}

// POSIX form: the text is in the buffer when the call succeeded. On an unknown error number
// some systems still write a text such as "Unknown error: 999" and return EINVAL; a buffer
// left empty gives a plain "unknown error".
inline const char* strerror_r_text(int result, const char* buffer) {
    if (result == 0 || buffer[0] != '\0') return buffer;
    return "unknown error";
}

}  // namespace strimlet
