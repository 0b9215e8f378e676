// A private dbus-daemon for tests of code that talks to the session bus: started in a scratch
// folder, named by DBUS_SESSION_BUS_ADDRESS while it runs, and stopped (with the caller's
// address put back) when it goes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace strimlet {

class PrivateSessionBus {
  public:
    // Call with ASSERT_NO_FATAL_FAILURE: a bus that does not come up fails the test.
    void start(const std::string& name) {
        namespace fs = std::filesystem;
        dir_ = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const fs::path socket = dir_ / "bus";
        const std::string address = "--address=unix:path=" + socket.string();
        const char* argv[] = {"dbus-daemon", "--session",     "--nofork",
                              "--nopidfile", address.c_str(), nullptr};
        ASSERT_EQ(::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr,
                                 const_cast<char**>(argv), environ),
                  0)
            << "dbus-daemon is needed (on Debian: dbus-daemon)";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(socket)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the bus socket never appeared";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    }

    ~PrivateSessionBus() {
        if (saved_address_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            int status = 0;
            ::waitpid(daemon_, &status, 0);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
    pid_t daemon_ = -1;
    std::optional<std::string> saved_address_;
};

}  // namespace strimlet
