#include "protocol/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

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
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0f];
        }
    }
    out.append(text, run, text.size() - run);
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
    // Shortest round-trip digits, in scientific form so digits and exponent are easy to read off.
    // to_chars never looks at the locale.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool negative = false;
    if (sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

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
