// The JSON value every observation becomes before it is written, and the compact writer whose
// exact text form is the protocol. Objects keep their members in ascending byte order of name,
// so payloads are written alphabetically at every level whatever the insertion order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace strimlet {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// std::string compares through char_traits<char>, which orders bytes as unsigned values with a
// prefix first: exactly the member order of the protocol.
using JsonObject = std::map<std::string, JsonValue>;

class JsonValue {
  public:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double,
                                 std::string, JsonArray, JsonObject>;

    JsonValue() : v_(nullptr) {}
    JsonValue(std::nullptr_t) : v_(nullptr) {}
    JsonValue(bool b) : v_(b) {}
    JsonValue(int i) : v_(static_cast<std::int64_t>(i)) {}
    JsonValue(std::int64_t i) : v_(i) {}
    JsonValue(std::uint64_t u) : v_(u) {}
    JsonValue(std::uint8_t u) : v_(static_cast<std::uint64_t>(u)) {}
    // A double that is not finite becomes null: the protocol never writes NaN or infinity.
    JsonValue(double d);
    JsonValue(std::string s) : v_(std::move(s)) {}
    JsonValue(const char* s) : v_(std::string(s)) {}
    JsonValue(JsonArray a) : v_(std::move(a)) {}
    JsonValue(JsonObject o) : v_(std::move(o)) {}

    const Storage& storage() const { return v_; }

  private:
    Storage v_;
};

// Appends the compact text of `value` to `out`. Strings are written as valid UTF-8 whatever they
// hold: each invalid sequence becomes U+FFFD, so no raw byte can break a host's parser.
void write_json(const JsonValue& value, std::string& out);
void write_json_string(std::string_view text, std::string& out);
void write_json_double(double d, std::string& out);

}  // namespace strimlet
