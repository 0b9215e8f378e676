#include "platform/linux/wayland/json_read.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.hpp"

namespace strimlet {
namespace {

class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::optional<JsonValue> document() {
        JsonValue v;
        const bool ok = value(0, v);
        skip_space();
        if (!ok || i_ != s_.size()) return std::nullopt;
        return v;
    }

  private:
    void skip_space() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    bool take(char c) {
        skip_space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }

    bool literal(std::string_view word, JsonValue meaning, JsonValue& out) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        out = std::move(meaning);
        return true;
    }

    // Each reader fills `out` and says whether the text held what it reads. Out-parameters
    // rather than optional values: GCC 12 misreads the latter's destruction as uninitialised.
    bool value(int depth, JsonValue& out) {
        if (depth > kJsonMaxDepth) return false;
        skip_space();
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '{':
                return object(depth, out);
            case '[':
                return array(depth, out);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = JsonValue(std::move(text));
                return true;
            }
            case 't':
                return literal("true", true, out);
            case 'f':
                return literal("false", false, out);
            case 'n':
                return literal("null", nullptr, out);
            default:
                return number(out);
        }
    }

    bool object(int depth, JsonValue& out) {
        ++i_;
        JsonObject members;
        if (!take('}')) {
            do {
                skip_space();
                if (i_ >= s_.size() || s_[i_] != '"') return false;
                std::string name;
                if (!string(name) || !take(':')) return false;
                JsonValue member;
                if (!value(depth + 1, member)) return false;
                members.insert_or_assign(std::move(name), std::move(member));
            } while (take(','));
            if (!take('}')) return false;
        }
        out = JsonValue(std::move(members));
        return true;
    }

    bool array(int depth, JsonValue& out) {
        ++i_;
        JsonArray items;
        if (!take(']')) {
            do {
                JsonValue item;
                if (!value(depth + 1, item)) return false;
                items.push_back(std::move(item));
            } while (take(','));
            if (!take(']')) return false;
        }
        out = JsonValue(std::move(items));
        return true;
    }

    std::optional<std::uint32_t> hex4() {
        if (s_.size() - i_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        const auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
        if (ec != std::errc() || end != s_.data() + i_ + 4) return std::nullopt;
        i_ += 4;
        return v;
    }

    static void append_utf8(std::uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A \u escape, with its low surrogate when it starts a pair; a lone surrogate becomes U+FFFD.
    std::optional<std::uint32_t> unicode_escape() {
        std::optional<std::uint32_t> cp = hex4();
        if (!cp) return std::nullopt;
        if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            const std::size_t mark = i_;
            i_ += 2;
            std::optional<std::uint32_t> low = hex4();
            if (!low) return std::nullopt;
            if (*low >= 0xDC00 && *low < 0xE000)
                return 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i_ = mark;
        }
        if (*cp >= 0xD800 && *cp < 0xE000) return 0xFFFD;
        return cp;
    }

    bool string(std::string& text) {
        ++i_;
        std::string out;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') {
                text = repair_utf8(out);
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::optional<std::uint32_t> cp = unicode_escape();
                    if (!cp) return false;
                    append_utf8(*cp, out);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool number(JsonValue& out) {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
        if (s_[i_] == '0') {
            ++i_;
        } else {
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        bool integral = true;
        if (i_ < s_.size() && s_[i_] == '.') {
            integral = false;
            ++i_;
            if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integral = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + i_;
        if (integral) {
            std::int64_t v = 0;
            const auto [end, ec] = std::from_chars(first, last, v);
            if (ec == std::errc() && end == last) {
                out = JsonValue(v);
                return true;
            }
        }
        // LLVM's C++ library has no std::from_chars for doubles, and strtod reads the locale's
        // decimal separator: the point is taken out and the exponent moved to match, so strtod
        // sees digits and an exponent only. Out of range gives 0, as before.
        std::string plain;
        long shift = 0;
        bool after_point = false;
        const char* c = first;
        for (; c < last && *c != 'e' && *c != 'E'; ++c) {
            if (*c == '.') {
                after_point = true;
                continue;
            }
            plain += *c;
            if (after_point) --shift;
        }
        long exponent = c < last ? std::strtol(std::string(c + 1, last).c_str(), nullptr, 10) : 0;
        exponent = std::clamp(exponent, -100000L, 100000L);
        plain += 'e';
        plain += std::to_string(exponent + shift);
        errno = 0;
        double d = std::strtod(plain.c_str(), nullptr);
        if (errno == ERANGE) d = 0;
        out = JsonValue(d);
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<JsonValue> read_json(std::string_view text) { return Reader(text).document(); }

}  // namespace strimlet
