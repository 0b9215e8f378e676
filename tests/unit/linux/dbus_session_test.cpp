// The on-demand D-Bus library against a real, private dbus-daemon: a connection is made where
// the session address points, a method call round-trips, and a missing bus gives an error that
// says which setting to check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/linux/dbus/sd_bus_library.hpp"
#include "private_bus.hpp"

namespace strimlet {
namespace {

class PrivateBus : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(bus_.start("strimlet-dbus")); }

    PrivateSessionBus bus_;
};

TEST_F(PrivateBus, AMethodCallRoundTrips) {
    auto bus = open_session_bus();
    ASSERT_TRUE(bus) << bus.error().text;
    const auto& lib = *sd_bus_library();

    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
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
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (bus_.dir() / "absent").string()).c_str(),
             1);
    auto bus = open_session_bus();
    ASSERT_FALSE(bus);
    EXPECT_NE(bus.error().text.find("DBUS_SESSION_BUS_ADDRESS"), std::string::npos)
        << bus.error().text;
}

}  // namespace
}  // namespace strimlet
