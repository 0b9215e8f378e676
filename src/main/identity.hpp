// The data directory (~/.tavik) and the device identity it keeps across runs: the device
// identifier every line carries and the secret that keys process-name hashes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace strimlet {

// Joins like a path: an empty base gives `rest` alone; an absolute `rest` replaces the base.
std::string join_path(std::string_view base, std::string_view rest);

// "~/x" becomes HOME joined with "x"; anything else, a lone "~" included, is kept as it is.
std::string expand_tilde_path(std::string_view text, const std::optional<std::string>& home);

// HOME as the data directory may use it: an empty or relative value is no home at all, or the
// identity would be made wherever the host happened to start us.
std::optional<std::string> usable_home(std::optional<std::string> home);

// HOME joined with ".tavik", created with its parents when missing.
Result<std::string> tavik_dir(const std::optional<std::string>& home);

Result<std::string> load_or_create_device_id(const std::string& data_dir);
Result<std::string> load_or_create_hmac_secret(const std::string& data_dir);

// "dev_" and the 32 hex digits of a fresh version 4 UUID.
Result<std::string> generate_device_id();

}  // namespace strimlet
