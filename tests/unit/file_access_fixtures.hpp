// Small helpers for the file access tests: a private temporary directory that is removed at
// the end, and a wait on a condition with a generous deadline (never a sleep that hopes).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace strimlet::testing {

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/strimlet-fa-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        // Canonical from the start, so expectations compare with what realpath gives.
        root_ = std::filesystem::canonical(made ? made : "/tmp").string();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& root() const { return root_; }
    std::string path(std::string_view relative) const {
        return root_ + "/" + std::string(relative);
    }
    std::string mkdirs(std::string_view relative) const {
        std::filesystem::create_directories(path(relative));
        return path(relative);
    }
    std::string write(std::string_view relative, std::string_view text = "x",
                      std::ios::openmode mode = std::ios::trunc) const {
        const std::string p = path(relative);
        std::ofstream(p, std::ios::binary | std::ios::out | mode) << text;
        return p;
    }

  private:
    std::string root_;
};

inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace strimlet::testing
