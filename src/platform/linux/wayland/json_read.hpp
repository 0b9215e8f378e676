// A small JSON reader for what compositors answer over their IPC sockets, into the observer's
// own JSON value. Strict (RFC 8259 grammar), with a nesting limit so a hostile or broken peer
// cannot exhaust the stack; strings come out as valid UTF-8.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/json.hpp"

namespace strimlet {

inline constexpr int kJsonMaxDepth = 256;

// The value `text` holds, or absent when it is not one JSON value (whitespace around allowed).
// Integers that fit 64 bits stay integers; other numbers become doubles.
std::optional<JsonValue> read_json(std::string_view text);

}  // namespace strimlet
