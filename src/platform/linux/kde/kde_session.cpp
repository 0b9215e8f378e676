#include "platform/linux/kde/kde_session.hpp"

#include "platform/linux/kde/plasma_windows.hpp"

namespace strimlet {

ConnectResult start_kde_session(std::unique_ptr<WaylandConnection> connection, Instant deadline,
                                Clock& monotonic, std::shared_ptr<const DesktopAppResolver> apps) {
    // The window list needs no session bus and is read straight from the compositor; the
    // script route loads the D-Bus client library, so it is taken only when the list is refused.
    if (connection->offered(kPlasmaWindowManagement) != nullptr) {
        return start_plasma_session(std::move(connection), deadline, monotonic, std::move(apps));
    }
    return start_kwin_script_session(std::move(connection), deadline, monotonic, std::move(apps));
}

}  // namespace strimlet
