#include "protocol/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"

namespace strimlet {

JsonValue::JsonValue(double d) : v_(std::isfinite(d) ? Storage(d) : Storage(nullptr)) {}

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void escape_valid_utf8(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the pending stretch that needs no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        if (!needs_escape(c)) continue;
        // Plain text is copied a stretch at a time, not a character at a time.
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0f];
        }
    }
    out.append(text, run, text.size() - run);
}

// The shortest decimal digits that read back to a double, and the decimal exponent of the
// first one. std::to_chars would give them, but Apple's C++ library offers it for doubles
// only from macOS 13.3, and the program runs from macOS 11. So each length from 1 to 17 digits
// is tried in turn: printf rounds the value correctly to that many digits, and strtod, which
// rounds correctly too, says whether the digits read back to the same double. Seventeen
// digits always do.
//
// Neither call may see the locale's decimal separator: the digits are taken from printf's
// text whatever separator it wrote, and strtod reads them back as "DIGITSeEXP", which has
// none.
struct ShortestDigits {
    char digits[24];
    std::size_t count = 0;
    int exponent = 0;
};

// The digits read as a whole number, scaled so that the first one stands at the exponent.
double read_back(const ShortestDigits& s) {
    char text[48];
    const int exponent_of_last = s.exponent - static_cast<int>(s.count) + 1;
    std::snprintf(text, sizeof text, "%.*se%d", static_cast<int>(s.count), s.digits,
                  exponent_of_last);
    return std::strtod(text, nullptr);
}

// `magnitude` rounded to `count` significant digits.
ShortestDigits rounded(double magnitude, int count) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*e", count - 1, magnitude);
    ShortestDigits s;
    const char* c = text;
    for (; *c != '\0' && *c != 'e'; ++c) {
        if (*c >= '0' && *c <= '9' && s.count < sizeof s.digits) s.digits[s.count++] = *c;
    }
    if (*c == 'e') ++c;
    const bool exponent_negative = *c == '-';
    if (*c == '-' || *c == '+') ++c;
    for (; *c >= '0' && *c <= '9'; ++c) s.exponent = s.exponent * 10 + (*c - '0');
    if (exponent_negative) s.exponent = -s.exponent;
    return s;
}

// The same number of digits, one unit higher in the last digit.
ShortestDigits next_up(ShortestDigits s) {
    std::size_t i = s.count;
    while (i > 0 && s.digits[i - 1] == '9') s.digits[--i] = '0';
    if (i > 0) {
        ++s.digits[i - 1];
    } else {
        // 99...9 became 100...0: one digit more in front, the same count once zeros go.
        s.digits[0] = '1';
        s.exponent += 1;
    }
    return s;
}

ShortestDigits shortest_digits(double magnitude) {
    ShortestDigits found;
    for (int count = 1; count <= 17; ++count) {
        found = rounded(magnitude, count);
        const double back = read_back(found);
        if (back == magnitude) break;
        // At a power of two the next double down is half as far away as the next one up, so
        // the nearest digits can fall short below the value while the next ones up, further
        // away but on the wider side, still read back to it.
        if (back < magnitude) {
            const ShortestDigits up = next_up(found);
            if (read_back(up) == magnitude) {
                found = up;
                break;
            }
        }
    }
    while (found.count > 1 && found.digits[found.count - 1] == '0') --found.count;
    return found;
}

struct Writer {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, i);
        out.append(buf, r.ptr);
    }
    void operator()(std::uint64_t u) const {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, u);
        out.append(buf, r.ptr);
    }
    void operator()(double d) const { write_json_double(d, out); }
    void operator()(const std::string& s) const { write_json_string(s, out); }
    void operator()(const JsonArray& a) const {
        out += '[';
        bool first = true;
        for (const auto& item : a) {
            if (!first) out += ',';
            first = false;
            write_json(item, out);
        }
        out += ']';
    }
    void operator()(const JsonObject& o) const {
        out += '{';
        bool first = true;
        for (const auto& [name, item] : o) {
            if (!first) out += ',';
            first = false;
            write_json_string(name, out);
            out += ':';
            write_json(item, out);
        }
        out += '}';
    }
};

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
    out += '"';
    if (is_valid_utf8(text)) {
        escape_valid_utf8(text, out);
    } else {
        escape_valid_utf8(repair_utf8(text), out);
    }
    out += '"';
}

void write_json_double(double d, std::string& out) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0.0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    const bool negative = std::signbit(d);
    const ShortestDigits shortest = shortest_digits(std::fabs(d));
    const std::string_view digits(shortest.digits, shortest.count);
    const int exponent = shortest.exponent;

    if (negative) out += '-';
    if (exponent >= -5 && exponent <= 15) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len, std::string::npos);
            }
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        out += std::to_string(std::abs(exponent));
    }
}

void write_json(const JsonValue& value, std::string& out) {
    std::visit(Writer{out}, value.storage());
}

}  // namespace strimlet
