// UTF-8 checks and repairs. Text that is only shown (names, titles, reported paths) must be
// valid UTF-8 before it reaches the protocol; paths themselves stay bytes until then.
#pragma once

#include <string>
#include <string_view>

namespace strimlet {

bool is_valid_utf8(std::string_view bytes);

// Each invalid sequence (its maximal valid prefix, or one stray byte) becomes U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Strips characters with the Unicode White_Space property from both ends of valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The longest prefix of valid UTF-8 `text` that fits in `max_bytes` without splitting a
// character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Valid UTF-8 `text` without its control characters: U+0000 to U+001F, U+007F and U+0080 to
// U+009F.
std::string without_control_characters(std::string_view text);

// Lower-cases text for comparison with ASCII keywords. The full Unicode lower-case mapping
// turns a non-ASCII character into ASCII only for U+0130 and U+212A, so lowering A-Z plus those
// two decides every ASCII keyword test exactly as the full mapping would.
std::string lower_for_keyword_match(std::string_view text);

}  // namespace strimlet
