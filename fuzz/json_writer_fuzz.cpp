// Any bytes in any string member give one line of valid JSON that parses back to the
// repaired text.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "common/utf8.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The same bytes as a member name, a member value and the envelope's own texts.
    strimlet::JsonObject payload;
    payload.emplace(bytes, bytes);
    payload.emplace("n", static_cast<double>(size) / 7.0);
    const auto envelope = strimlet::TavikEventEnvelopeV2::wrap(bytes, bytes, std::move(payload));
    std::string line;
    envelope.write_to(line);
    if (line.find('\n') != std::string::npos || !strimlet::is_valid_utf8(line)) std::abort();
    const auto parsed = nlohmann::json::parse(line);  // throws, and so fails, on invalid JSON
    const std::string repaired = strimlet::repair_utf8(bytes);
    if (parsed["resource"] != repaired || parsed["timestamp"] != repaired) std::abort();
    if (parsed["payload"][repaired] != repaired) std::abort();
    return 0;
}
