#include "window_focus/process_name_hash.hpp"

#include "common/crypto.hpp"

namespace strimlet {

Result<std::string> process_name_hmac(std::string_view secret, std::string_view process_name) {
    return hex_lower(hmac_sha256(secret, process_name));
}

}  // namespace strimlet
