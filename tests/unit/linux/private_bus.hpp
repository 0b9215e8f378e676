// A private dbus-daemon for tests of code that talks to the session bus: started in a scratch
// folder, named by DBUS_SESSION_BUS_ADDRESS while it runs, and stopped (with the caller's
// address put back) when it goes.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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
        // The daemon prints its address once it accepts connections. The socket file alone is
        // not enough: it appears at bind(), before listen(), and a connection made in between
        // is refused.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const std::string print = "--print-address=" + std::to_string(ready[1]);
        const char* argv[] = {"dbus-daemon",   "--session",   "--nofork", "--nopidfile",
                              address.c_str(), print.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr,
                                           const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        ASSERT_EQ(spawned, 0) << "dbus-daemon is needed (on Debian: dbus-daemon)";
        const bool up = wait_for_line(ready[0], std::chrono::seconds(60));
        ::close(ready[0]);
        ASSERT_TRUE(up) << "dbus-daemon never said it was ready";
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
    // True once a whole line came through `fd`; false at its end or at the deadline.
    static bool wait_for_line(int fd, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char c = 0;
            const ssize_t n = ::read(fd, &c, 1);
            if (n <= 0) return false;
            if (c == '\n') return true;
        }
    }

    std::filesystem::path dir_;
    pid_t daemon_ = -1;
    std::optional<std::string> saved_address_;
};

}  // namespace strimlet
