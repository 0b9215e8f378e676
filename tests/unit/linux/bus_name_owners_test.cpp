// Which process holds a bus name, asked of a real, private dbus-daemon: a name this process
// requests is found with this process's pid, a name nobody holds has no owner, and a session
// without a bus is asked nothing and says nothing.
#include "platform/linux/desktop/bus_name_owners.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/linux/dbus/sd_bus_library.hpp"
#include "private_bus.hpp"

namespace strimlet {
namespace {

class BusNames : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(bus_.start("strimlet-bus-names")); }

    PrivateSessionBus bus_;
};

TEST_F(BusNames, TheDaemonNamesThePidThatHoldsAName) {
    auto holder = open_session_bus();
    ASSERT_TRUE(holder) << holder.error().text;
    const auto& lib = *sd_bus_library();
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    const int r = lib.call_method(holder->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "RequestName", &error, &reply, "su",
                                  "org.example.Held", 0u);
    ASSERT_GE(r, 0) << sd_bus_failure(r, &error);
    lib.message_unref(reply);
    lib.error_free(&error);

    const std::shared_ptr<BusNameOwners> owners = session_bus_name_owners();
    const std::vector<std::string> names = owners->well_known_names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "org.example.Held"), names.end());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.starts_with(':'); }),
              0);
    EXPECT_EQ(owners->owner_pid("org.example.Held"), ::getpid());
    EXPECT_EQ(owners->owner_pid("org.example.NobodyHoldsThis"), std::nullopt);
    // A name with no owner is an answer, not a broken bus: the next question is still asked.
    EXPECT_EQ(owners->owner_pid("org.example.Held"), ::getpid());
}

TEST(BusNamesWithoutBus, ASessionWithoutABusIsAskedNothing) {
    const char* saved_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string address = saved_address ? saved_address : "";
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = saved_runtime ? saved_runtime : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent-strimlet-runtime", 1);
    const std::shared_ptr<BusNameOwners> owners = session_bus_name_owners();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(owners->well_known_names().empty());
    EXPECT_EQ(owners->owner_pid("org.freedesktop.DBus"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (saved_address) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (saved_runtime) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST(BusNamesWithoutBus, ANamedBusThatCannotBeReachedIsSaidOnce) {
    const char* saved_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string address = saved_address ? saved_address : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-strimlet-runtime/bus", 1);
    const std::shared_ptr<BusNameOwners> owners = session_bus_name_owners();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(owners->well_known_names().empty());
    EXPECT_EQ(owners->owner_pid("org.freedesktop.DBus"), std::nullopt);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("[strimlet] window.focus: cannot ask the session bus")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    if (saved_address) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace
}  // namespace strimlet
