#include "platform/linux/wayland/toplevel_owner.hpp"

#include <cstdlib>
#include <string>

#include "platform/linux/wayland/compositor_clients.hpp"
#include "platform/linux/wayland/sway_ipc.hpp"
#include "platform/linux/wayland/xwayland_owner.hpp"

namespace strimlet {
namespace {

class OwnerFinder final : public ToplevelOwnerFinder {
  public:
    explicit OwnerFinder(Clock& clock) : clock_(clock), xwayland_(clock) {}

    OwnerLookup find_owner(std::string_view app_id, Instant deadline) override {
        if (auto pid = from_sway(app_id, deadline)) {
            return OwnerLookup{ToplevelProcess{*pid, std::nullopt}};
        }
        XwaylandOwners::Answer x = xwayland_.front_owner(app_id, deadline);
        if (x.owner) {
            return OwnerLookup{ToplevelProcess{x.owner->pid, std::move(x.owner->process_name)}};
        }
        // The socket's clients are only a guess by the program's name; an XWayland about to
        // answer knows for sure.
        if (x.pending) return OwnerLookup{std::nullopt, true};
        if (auto pid = from_socket_clients(app_id)) {
            return OwnerLookup{ToplevelProcess{*pid, std::nullopt}};
        }
        return OwnerLookup{};
    }

  private:
    // sway sets its focus and the toplevel's activated state in the same step, so the focused
    // node is the front toplevel unless focus moved again in between: the app id tells.
    std::optional<std::int32_t> from_sway(std::string_view app_id, Instant deadline) {
        const char* socket = std::getenv("SWAYSOCK");
        if (socket == nullptr || *socket == '\0') return std::nullopt;
        Result<std::string> tree = sway_get_tree(socket, deadline, clock_);
        if (!tree) return std::nullopt;
        const std::optional<SwayFocusedWindow> focused = sway_focused_window(*tree);
        if (!focused || !sway_window_matches(*focused, app_id)) return std::nullopt;
        return focused->pid;
    }

    static std::optional<std::int32_t> from_socket_clients(std::string_view app_id) {
        const std::optional<std::string> path = wayland_socket_path();
        if (!path) return std::nullopt;
        const auto sockets = compositor_client_sockets(*path);
        if (!sockets) return std::nullopt;
        return choose_client_pid(app_id, processes_holding(*sockets));
    }

    Clock& clock_;
    XwaylandOwners xwayland_;
};

}  // namespace

std::unique_ptr<ToplevelOwnerFinder> make_toplevel_owner_finder(Clock& monotonic) {
    return std::make_unique<OwnerFinder>(monotonic);
}

}  // namespace strimlet
