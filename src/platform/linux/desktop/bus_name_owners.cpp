#include "platform/linux/desktop/bus_name_owners.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/thread.hpp"
#include "platform/linux/dbus/sd_bus_library.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {
namespace {

constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kBusDriverPath = "/org/freedesktop/DBus";
// The daemon answers from memory in well under a millisecond; a longer wait means it is stuck,
// and the tick that asked must not stall with it.
constexpr std::uint64_t kCallTimeoutUsec = 250 * 1000;
constexpr auto kRetryAfter = std::chrono::seconds(3);

struct MessageHolder {
    sd_bus_message* message = nullptr;
    ~MessageHolder() {
        if (message != nullptr) sd_bus_library()->message_unref(message);
    }
};

// Whether this session has a bus to ask: one named in the environment, or the user's socket
// where sd-bus looks when none is named.
bool session_bus_named() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SessionBusNameOwners final : public BusNameOwners {
  public:
    std::vector<std::string> well_known_names() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> names;
        MessageHolder reply;
        if (!call("ListNames", nullptr, reply)) return names;
        const SdBusLibrary& lib = *sd_bus_library();
        if (lib.message_enter_container(reply.message, 'a', "s") <= 0) return names;
        const char* name = nullptr;
        while (lib.message_read(reply.message, "s", &name) > 0) {
            if (name != nullptr && name[0] != ':') names.emplace_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::optional<std::int32_t> owner_pid(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        MessageHolder reply;
        if (!call("GetConnectionUnixProcessID", name.c_str(), reply)) return std::nullopt;
        std::uint32_t pid = 0;
        if (sd_bus_library()->message_read(reply.message, "u", &pid) <= 0) return std::nullopt;
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
        return static_cast<std::int32_t>(pid);
    }

  private:
    // A connection to ask on, opened when none is open and the last failure is long enough ago.
    sd_bus* connection() {
        if (bus_) return bus_.get();
        const auto now = std::chrono::steady_clock::now();
        if (failed_at_ && now - *failed_at_ < kRetryAfter) return nullptr;
        if (!session_bus_named()) {
            // A session with no bus at all has no names to follow; nothing for the user to fix.
            failed_at_ = now;
            return nullptr;
        }
        const Result<SdBusLibrary>& lib = sd_bus_library();
        if (!lib) {
            fail(lib.error().text);
            return nullptr;
        }
        Result<SdBusConnection> opened = open_session_bus();
        if (!opened) {
            fail(opened.error().text);
            return nullptr;
        }
        bus_ = std::move(*opened);
        return bus_.get();
    }

    void fail(const std::string& why) {
        bus_.reset();
        failed_at_ = std::chrono::steady_clock::now();
        if (told_) return;
        told_ = true;
        write_diagnostic(kWindowFocusDiagnostic +
                         std::string("cannot ask the session bus which program holds which "
                                     "name (") +
                         why +
                         "); a Wayland window whose app id names no desktop entry is matched "
                         "by StartupWMClass and Exec alone until it can\n");
    }

    // Calls a method of the bus daemon with an optional text argument. A method error (the
    // name has no owner) is an answer; a failed exchange drops the connection.
    bool call(const char* method, const char* argument, MessageHolder& reply) {
        sd_bus* bus = connection();
        if (bus == nullptr) return false;
        const SdBusLibrary& lib = *sd_bus_library();
        MessageHolder request;
        int r = lib.message_new_method_call(bus, &request.message, kBusDriver, kBusDriverPath,
                                            kBusDriver, method);
        if (r >= 0 && argument != nullptr) r = lib.message_append(request.message, "s", argument);
        if (r < 0) {
            fail(sd_bus_failure(r));
            return false;
        }
        sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
        r = lib.call(bus, request.message, kCallTimeoutUsec, &error, &reply.message);
        if (r < 0) {
            const bool answered =
                error.name != nullptr &&
                std::strncmp(error.name, "org.freedesktop.DBus.Error.", 27) == 0 &&
                std::strcmp(error.name, "org.freedesktop.DBus.Error.Timeout") != 0 &&
                std::strcmp(error.name, "org.freedesktop.DBus.Error.NoReply") != 0;
            const std::string why = sd_bus_failure(r, &error);
            lib.error_free(&error);
            if (!answered) fail(why);
            return false;
        }
        return true;
    }

    std::mutex mutex_;
    SdBusConnection bus_;
    std::optional<std::chrono::steady_clock::time_point> failed_at_;
    bool told_ = false;
};

}  // namespace

std::shared_ptr<BusNameOwners> session_bus_name_owners() {
    return std::make_shared<SessionBusNameOwners>();
}

}  // namespace strimlet
