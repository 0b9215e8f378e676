// The program's version, which `--version` prints beside the protocol versions it writes.
#pragma once

namespace strimlet {

inline constexpr const char* kProgramVersion = "0.1.0";

}  // namespace strimlet
