// Timestamp text (RFC 3339 in UTC, exactly three truncated fractional digits, "Z") and the
// capture resource text that every envelope carries.
#pragma once

#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace strimlet {

std::string format_timestamp(Instant wall);
// The same text appended to `out`, for a caller that reuses one buffer line after line.
void append_timestamp(Instant wall, std::string& out);

// "device/{device_id}/workspace/{workspace_id}/capture", both inserted verbatim.
std::string capture_resource(std::string_view device_id, std::string_view workspace_id);

}  // namespace strimlet
