// What the file system says about a path right now.
#pragma once

#include <string>

namespace strimlet {

// Any thread; blocks only on the file system. Follows links; a path that is gone, or that
// cannot be looked at, is not a directory.
bool is_directory(const std::string& path);

}  // namespace strimlet
