// The input tap of a GNOME session: Mutter offers no Wayland idle protocol, but its idle monitor
// on the session bus (org.gnome.Mutter.IdleMonitor) fires watches when input stops for a while
// and when it comes back. This tap keeps one watch for kPauseSeconds without input and, after
// each, one for the next input, and passes both notices on, so idle time is measured and every
// count stays at zero. The D-Bus library is loaded only when this tap opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input_cadence/input_tap.hpp"
#include "platform/linux/dbus/sd_bus_library.hpp"

namespace strimlet {

// One notice of the idle monitor: input came back, or none for `idle_ms`.
struct MutterNotice {
    bool resumed = false;
    std::uint64_t idle_ms = 0;
};

class MutterIdleTap final : public InputTap {
  public:
    MutterIdleTap() = default;
    MutterIdleTap(const MutterIdleTap&) = delete;
    MutterIdleTap& operator=(const MutterIdleTap&) = delete;
    ~MutterIdleTap() override { close(); }

    // Tap thread. Connects to the session bus, reads the idle time so far and adds the watches;
    // blocks for those calls.
    std::optional<TapFailure> open() override;
    // Tap thread. Waits up to `wait_ms` in poll for the monitor's signals, then hands the
    // notices on in order.
    std::optional<TapFailure> pump(InputTapSink& sink, int wait_ms) override;

  private:
    static int on_watch_fired(sd_bus_message* message, void* data, sd_bus_error* error);
    std::optional<TapFailure> call_for_number(const char* method, const char* reply_type,
                                              std::uint64_t* out, const char* argument_types,
                                              std::uint64_t argument);
    std::optional<TapFailure> add_active_watch();
    std::optional<TapFailure> process_all();
    void close();

    SdBusConnection bus_;
    sd_bus_slot* match_ = nullptr;
    // The monitor's unique bus name: a signal from any other peer is not its notice.
    std::string owner_;
    std::uint32_t idle_watch_ = 0;
    std::uint32_t active_watch_ = 0;
    bool need_active_watch_ = false;
    std::vector<MutterNotice> notices_;
};

}  // namespace strimlet
