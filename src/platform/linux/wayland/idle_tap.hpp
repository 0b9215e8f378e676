// The input tap of a Wayland session: the compositor shows other programs no key or button
// press, only, through its idle notification protocol, that input stopped for a while and that
// it came back. This tap watches for exactly kPauseSeconds without input and passes both notices
// on, so idle time is measured and every count stays at zero. ext_idle_notifier_v1 is the common
// protocol; org_kde_kwin_idle is the older one that KWin and wlroots compositors also offer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "input_cadence/input_tap.hpp"
#include "platform/linux/wayland/wayland_connection.hpp"

struct wl_seat;
struct ext_idle_notifier_v1;
struct ext_idle_notification_v1;
struct org_kde_kwin_idle;
struct org_kde_kwin_idle_timeout;

namespace strimlet {

// The compositor's idle timeout: input that stops for this long is a pause.
inline constexpr std::uint32_t kIdleTimeoutMs = static_cast<std::uint32_t>(kPauseSeconds * 1000);

enum class IdleProtocol { ext_idle_notify, kde_idle };

// The interface name the compositor offers the protocol under.
const char* idle_protocol_global(IdleProtocol protocol);

// The protocol to use on `connection`: the first of ext_idle_notifier_v1 and org_kde_kwin_idle it
// offers, when it also offers a seat.
std::optional<IdleProtocol> offered_idle_protocol(const WaylandConnection& connection);

// A notice as the compositor sent it, kept until the pump hands it on.
enum class IdleNotice { resumed, idled };

class WaylandIdleTap final : public InputTap {
  public:
    // `connection` is the one the session was probed with (it is used for the first open), or
    // null.
    explicit WaylandIdleTap(std::unique_ptr<WaylandConnection> connection)
        : connection_(std::move(connection)) {}
    WaylandIdleTap(const WaylandIdleTap&) = delete;
    WaylandIdleTap& operator=(const WaylandIdleTap&) = delete;
    ~WaylandIdleTap() override { close(); }

    // Tap thread. Connects (when not yet connected) and asks for an idle notification; blocks for
    // its round trip, at most a few seconds.
    std::optional<TapFailure> open() override;
    // Tap thread. Waits up to `wait_ms` in poll for the compositor's notices, then hands them on
    // in order. The first pump after an open says the watch began.
    std::optional<TapFailure> pump(InputTapSink& sink, int wait_ms) override;

  private:
    std::optional<TapFailure> watch(IdleProtocol protocol);
    void close();

    std::unique_ptr<WaylandConnection> connection_;
    wl_seat* seat_ = nullptr;
    ext_idle_notifier_v1* ext_notifier_ = nullptr;
    ext_idle_notification_v1* ext_notification_ = nullptr;
    org_kde_kwin_idle* kde_idle_ = nullptr;
    org_kde_kwin_idle_timeout* kde_timeout_ = nullptr;
    bool watch_began_ = false;
    // Filled by the listeners while events are read, emptied by the pump.
    std::vector<IdleNotice> notices_;
};

// Hands `notices` on to `sink` in order, each "idled" with the compositor's timeout as the time
// since the last input.
void deliver_idle_notices(const std::vector<IdleNotice>& notices, InputTapSink& sink);

}  // namespace strimlet
