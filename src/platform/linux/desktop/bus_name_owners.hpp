// Which process owns a well-known name on the session bus, as the bus daemon itself says. A GTK
// or Qt program registers its application id there (gedit holds org.gnome.gedit), and
// gnome-terminal's windows belong to gnome-terminal-server, which holds org.gnome.Terminal: the
// name a program holds is the desktop id its own windows do not carry on Wayland. Only the
// daemon's word is taken, since any program may claim any free name but not another's pid.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace strimlet {

class BusNameOwners {
  public:
    virtual ~BusNameOwners() = default;
    // Main thread (a window source naming its front window); blocks for at most a bus round
    // trip. The well-known names now on the bus (unique ":1.x" names left out), sorted; empty
    // when the bus cannot be asked.
    virtual std::vector<std::string> well_known_names() = 0;
    // Same thread. The pid of the connection that owns `name`, as the daemon knows it from the
    // socket; absent when the name has no owner or the bus cannot be asked.
    virtual std::optional<std::int32_t> owner_pid(const std::string& name) = 0;
};

// The session bus that DBUS_SESSION_BUS_ADDRESS names, connected when first asked (loading the
// D-Bus library only then). A bus that cannot be reached is named once on standard error and
// tried again at most every few seconds, so no tick waits on it more than once in a while.
std::shared_ptr<BusNameOwners> session_bus_name_owners();

}  // namespace strimlet
