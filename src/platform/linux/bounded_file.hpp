// Reading small files whose owner may not be us (a sandboxed process's root, a user's own
// application folders) without being led astray: never blocking on a FIFO or a device, never
// reading more than a bound, never keeping the descriptor past the call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace strimlet {

enum class FinalLink { follow, refuse };

// The whole file when it is a regular file of at most `max_bytes`; absent when it cannot be
// opened, is anything but a regular file, is larger, or fails to read. `FinalLink::refuse`
// refuses a symbolic link as the last component (a sandbox's own files); desktop entries are
// followed, since Flatpak exports them as links into its installations. Any thread; blocks only
// on the read of a regular file.
std::optional<std::string> read_bounded_regular_file(const std::string& path, std::size_t max_bytes,
                                                     FinalLink final_link);

}  // namespace strimlet
