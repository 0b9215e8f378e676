// Process names leave the observer only as HMAC-SHA256 under the per-device secret, in
// lowercase hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace strimlet {

Result<std::string> process_name_hmac(std::string_view secret, std::string_view process_name);

}  // namespace strimlet
