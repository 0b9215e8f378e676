#include "common/file_status.hpp"

#include <sys/stat.h>

namespace strimlet {

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace strimlet
