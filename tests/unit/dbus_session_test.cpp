// The on-demand D-Bus library against a real, private dbus-daemon: a connection is made where
// the session address points, a method call round-trips, and a missing bus gives an error that
// says which setting to check.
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

#include "platform/linux/dbus/sd_bus_library.hpp"

extern char** environ;

namespace strimlet {
namespace {

namespace fs = std::filesystem;

class PrivateBus : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("strimlet-dbus-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const fs::path socket = dir_ / "bus";
        const std::string address = "--address=unix:path=" + socket.string();
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                              address.c_str(), nullptr};
        ASSERT_EQ(::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr,
                                 const_cast<char**>(argv), environ),
                  0)
            << "dbus-daemon is needed (on Debian: dbus-daemon)";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(socket)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the bus socket never appeared";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (old != nullptr) saved_address_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    }

    void TearDown() override {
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
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    pid_t daemon_ = -1;
    std::optional<std::string> saved_address_;
};

TEST_F(PrivateBus, AMethodCallRoundTrips) {
    auto bus = open_session_bus();
    ASSERT_TRUE(bus) << bus.error().text;
    const auto& lib = *sd_bus_library();

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = lib.call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetId", &error, &reply, "");
    ASSERT_GE(r, 0) << sd_bus_failure(r, &error);
    const char* id = nullptr;
    ASSERT_GE(lib.message_read(reply, "s", &id), 0);
    EXPECT_EQ(std::string(id).size(), 32u) << id;
    lib.message_unref(reply);
    lib.error_free(&error);

    const char* unique = nullptr;
    ASSERT_GE(lib.get_unique_name(bus->get(), &unique), 0);
    EXPECT_EQ(unique[0], ':') << unique;
}

TEST_F(PrivateBus, AMissingBusNamesTheSettingToCheck) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "absent").string()).c_str(), 1);
    auto bus = open_session_bus();
    ASSERT_FALSE(bus);
    EXPECT_NE(bus.error().text.find("DBUS_SESSION_BUS_ADDRESS"), std::string::npos)
        << bus.error().text;
}

}  // namespace
}  // namespace strimlet
