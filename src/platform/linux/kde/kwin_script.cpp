#include "platform/linux/kde/kwin_script.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/thread.hpp"
#include "common/utf8.hpp"
#include "platform/linux/dbus/sd_bus_library.hpp"
#include "platform/linux/kde/kwin_entry_hint.hpp"
#include "platform/linux/kde/kwin_focus_report.hpp"
#include "platform/linux/kde/kwin_window.hpp"

namespace strimlet {
namespace {

constexpr const char* kKwinService = "org.kde.KWin";
// One name for the script of every run: a run that ended by a signal could not unload its
// script, and the next run replaces it instead of adding another.
constexpr const char* kPluginName = "strimlet-window-focus";
// The bus messages one step handles at most; the rest make the next step due at once.
constexpr int kMessagesPerStep = 64;

const SdBusLibrary& lib() { return *sd_bus_library(); }

struct MessageUnref {
    void operator()(sd_bus_message* m) const { lib().message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

std::uint64_t usec_left(Clock& clock, Instant deadline) {
    const std::int64_t ms = millis_between(clock.now(), deadline);
    return ms < 1 ? 1000 : static_cast<std::uint64_t>(ms) * 1000;
}

// One method call, waited for at most until `deadline`.
template <typename... Args>
Result<Message> call(sd_bus* bus, const char* destination, const std::string& path,
                     const char* interface, const char* member, Instant deadline, Clock& clock,
                     const char* types, Args... args) {
    const std::string what =
        std::string(interface) + "." + member + " on " + destination + " " + path;
    sd_bus_message* raw = nullptr;
    int r = lib().message_new_method_call(bus, &raw, destination, path.c_str(), interface, member);
    if (r < 0) return Error{"cannot make the call " + what + " (" + sd_bus_failure(r) + ")"};
    Message request(raw);
    if (types != nullptr) {
        r = lib().message_append(raw, types, args...);
        if (r < 0) return Error{"cannot make the call " + what + " (" + sd_bus_failure(r) + ")"};
    }
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    r = lib().call(bus, raw, usec_left(clock, deadline), &error, &reply);
    if (r < 0) {
        const std::string why = sd_bus_failure(r, &error);
        lib().error_free(&error);
        return Error{"the call " + what + " failed: " + why};
    }
    return Message(reply);
}

// The script's file, readable by this user alone and named unpredictably, in the user's own
// runtime folder: KWin reads it as it starts the script, and nobody else may swap its text.
Result<std::string> write_script_file(const std::string& text) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return Error{
            "XDG_RUNTIME_DIR is not set to an absolute folder, so the KWin script has "
            "no private place to be written; start the observer inside the desktop "
            "session"};
    }
    std::string path = std::string(runtime) + "/strimlet-kwin-XXXXXX.js";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    // mkstemps creates the file new (O_EXCL) with mode 0600.
    const int fd = ::mkstemps(name.data(), 3);
    if (fd < 0) {
        return Error{"cannot create the KWin script in " + std::string(runtime) + " (" +
                     os_error_text(errno) + "); check that the folder is yours and writable"};
    }
    path.assign(name.data());
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return Error{"cannot write the KWin script " + path + " (" + os_error_text(err) + ")"};
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return Error{"cannot write the KWin script " + path + " (" + os_error_text(err) + ")"};
    }
    return path;
}

class KwinScriptSession final : public DisplaySession {
  public:
    KwinScriptSession(std::unique_ptr<WaylandConnection> connection, SdBusConnection bus,
                      std::string kwin, Clock& clock,
                      std::shared_ptr<const DesktopAppResolver> apps)
        : connection_(std::move(connection)),
          bus_(std::move(bus)),
          kwin_(std::move(kwin)),
          clock_(clock),
          namer_(std::move(apps)) {}
    ~KwinScriptSession() override {
        if (slot_ != nullptr) lib().slot_unref(slot_);
        if (loaded_) {
            // No reply is awaited: the bus connection is flushed as it closes.
            lib().call_method_async(bus_.get(), nullptr, kKwinService, "/Scripting",
                                    "org.kde.kwin.Scripting", "unloadScript", nullptr, nullptr, "s",
                                    kPluginName);
        }
        forget_script_file();
    }
    KwinScriptSession(const KwinScriptSession&) = delete;
    KwinScriptSession& operator=(const KwinScriptSession&) = delete;

    Result<void> start(Instant deadline, Clock& clock);
    DisplayRead read_front_window(Instant deadline) override;
    SourceWait wait_for_change() override;

  private:
    static int on_message(sd_bus_message* m, void* data, sd_bus_error* error);
    int take_report(sd_bus_message* m);
    Result<void> run_script(std::int32_t id, Instant deadline, Clock& clock);
    Result<void> unload_leftover(Instant deadline, Clock& clock);
    void forget_script_file() {
        if (!script_path_.empty()) ::unlink(script_path_.c_str());
        script_path_.clear();
    }
    DisplayRead lost(std::string why) const {
        return DisplayRead{DisplayRead::Status::lost, std::nullopt, std::move(why)};
    }

    std::unique_ptr<WaylandConnection> connection_;
    SdBusConnection bus_;
    std::string kwin_;  // KWin's unique name on the bus: the one peer whose reports count
    Clock& clock_;
    KwinWindowNamer namer_;
    sd_bus_slot* slot_ = nullptr;
    std::string script_path_;
    bool loaded_ = false;
    std::optional<KwinWindowFacts> front_;
    bool changed_ = true;
    std::optional<DisplayRead> unchanged_;
};

int KwinScriptSession::on_message(sd_bus_message* m, void* data, sd_bus_error*) {
    if (lib().message_is_method_call(m, kKwinReportInterface, kKwinReportMember) <= 0) return 0;
    return static_cast<KwinScriptSession*>(data)->take_report(m);
}

int KwinScriptSession::take_report(sd_bus_message* m) {
    const char* sender = lib().message_get_sender(m);
    if (sender == nullptr || kwin_ != sender) {
        lib().reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED,
                                  "only KWin may report the active window");
        return 1;
    }
    const char* texts[6] = {};
    if (lib().message_read(m, kKwinReportSignature, &texts[0], &texts[1], &texts[2], &texts[3],
                           &texts[4], &texts[5]) < 0) {
        lib().reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "expected the arguments %s",
                                  kKwinReportSignature);
        return 1;
    }
    front_ =
        read_kwin_report(KwinReport{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]});
    changed_ = true;
    // The first report shows KWin has read the script; its file has done its work.
    forget_script_file();
    lib().reply_method_return(m, nullptr);
    return 1;
}

// KWin numbers a loaded script by the count of scripts loaded, so after another script was
// unloaded the new one's object path (/Scripting/Script<id> in KWin 6, /<id> in KWin 5) can be
// one a running script still holds, and "run" on that path would reach that other script.
// Scripting.start runs every loaded script that is not running yet, so it reaches ours
// whatever its number; the path is the way for a KWin without it.
Result<void> KwinScriptSession::run_script(std::int32_t id, Instant deadline, Clock& clock) {
    auto started = call(bus_.get(), kKwinService, "/Scripting", "org.kde.kwin.Scripting", "start",
                        deadline, clock, nullptr);
    if (started) return {};
    Result<void> outcome = started.error();
    const std::string number = std::to_string(id);
    for (const char* prefix : {"/Scripting/Script", "/"}) {
        auto ran = call(bus_.get(), kKwinService, std::string(prefix).append(number),
                        "org.kde.kwin.Script", "run", deadline, clock, nullptr);
        if (ran) return {};
        outcome = ran.error();
    }
    return outcome;
}

// A script of an earlier run that could not unload it (it ended by a signal) holds the name;
// KWin lets it go on its next turn, and the name is free once it is gone.
Result<void> KwinScriptSession::unload_leftover(Instant deadline, Clock& clock) {
    auto unloaded = call(bus_.get(), kKwinService, "/Scripting", "org.kde.kwin.Scripting",
                         "unloadScript", deadline, clock, "s", kPluginName);
    int was_loaded = 0;
    if (!unloaded || lib().message_read(unloaded->get(), "b", &was_loaded) < 0 || !was_loaded) {
        return {};
    }
    for (;;) {
        auto loaded = call(bus_.get(), kKwinService, "/Scripting", "org.kde.kwin.Scripting",
                           "isScriptLoaded", deadline, clock, "s", kPluginName);
        if (!loaded) return loaded.error();
        int still = 0;
        if (lib().message_read(loaded->get(), "b", &still) < 0 || !still) return {};
        if (!(clock.now() < deadline)) {
            return Error{"KWin did not let go of the script an earlier run left loaded"};
        }
    }
}

Result<void> KwinScriptSession::start(Instant deadline, Clock& clock) {
    const char* own_name = nullptr;
    if (const int r = lib().get_unique_name(bus_.get(), &own_name); r < 0) {
        return Error{"cannot learn this program's name on the session bus (" + sd_bus_failure(r) +
                     ")"};
    }
    const std::optional<std::string> script = kwin_report_script(own_name);
    if (!script) {
        return Error{"the session bus gave this program the malformed name \"" +
                     repair_utf8(own_name) + "\""};
    }
    if (const int r = lib().add_object(bus_.get(), &slot_, kKwinReportPath, on_message, this);
        r < 0) {
        return Error{"cannot receive KWin's reports on the session bus (" + sd_bus_failure(r) +
                     ")"};
    }
    auto file = write_script_file(*script);
    if (!file) return file.error();
    script_path_ = *file;
    if (auto freed = unload_leftover(deadline, clock); !freed) return freed.error();
    auto loaded = call(bus_.get(), kKwinService, "/Scripting", "org.kde.kwin.Scripting",
                       "loadScript", deadline, clock, "ss", script_path_.c_str(), kPluginName);
    if (!loaded) return loaded.error();
    std::int32_t id = -1;
    if (lib().message_read(loaded->get(), "i", &id) < 0 || id < 0) {
        return Error{"KWin refused to load the script " + script_path_ +
                     "; check that KWin's scripting is enabled"};
    }
    loaded_ = true;
    return run_script(id, deadline, clock);
}

DisplayRead KwinScriptSession::read_front_window(Instant) {
    if (auto read = connection_->read_ready_events(); !read) return lost(read.error().text);
    for (int i = 0; i < kMessagesPerStep; ++i) {
        const int r = lib().process(bus_.get(), nullptr);
        if (r < 0) return lost("lost the D-Bus session bus (" + sd_bus_failure(r) + ")");
        if (r == 0) break;
    }
    if (!changed_ && unchanged_) return *unchanged_;
    changed_ = false;
    if (!front_) {
        unchanged_ = DisplayRead{DisplayRead::Status::none, std::nullopt, {}};
    } else {
        unchanged_ = DisplayRead{DisplayRead::Status::window, namer_.name(*front_), {}};
    }
    return *unchanged_;
}

// The script's calls arrive on the bus; the compositor's socket says when KWin goes away.
SourceWait KwinScriptSession::wait_for_change() {
    SourceWait wait = session_bus_wait(bus_.get());
    const SourceWait display = connection_->change_wait(clock_.now());
    wait.descriptors.insert(wait.descriptors.end(), display.descriptors.begin(),
                            display.descriptors.end());
    if (display.due && (!wait.due || *display.due < *wait.due)) wait.due = display.due;
    return wait;
}

Result<std::string> kwin_bus_name(sd_bus* bus, Instant deadline, Clock& clock) {
    auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetNameOwner", deadline, clock, "s", kKwinService);
    if (!reply) {
        return Error{"KWin is not on the session bus (" + reply.error().text +
                     "); check that DBUS_SESSION_BUS_ADDRESS names the desktop session's bus"};
    }
    const char* owner = nullptr;
    if (lib().message_read(reply->get(), "s", &owner) < 0 || owner == nullptr) {
        return Error{"the session bus gave no owner of " + std::string(kKwinService)};
    }
    return std::string(owner);
}

}  // namespace

ConnectResult start_kwin_script_session(std::unique_ptr<WaylandConnection> connection,
                                        Instant deadline, Clock& monotonic,
                                        std::shared_ptr<const DesktopAppResolver> apps) {
    auto bus = open_session_bus();
    if (!bus) return bus.error();
    auto kwin = kwin_bus_name(bus->get(), deadline, monotonic);
    if (!kwin) return kwin.error();
    auto session = std::make_unique<KwinScriptSession>(
        std::move(connection), std::move(*bus), std::move(*kwin), monotonic, std::move(apps));
    if (auto started = session->start(deadline, monotonic); !started) {
        return Error{"cannot follow the active window through a KWin script: " +
                     started.error().text};
    }
    write_diagnostic(kwin_window_list_hint(gather_kwin_entry_facts()));
    return std::unique_ptr<DisplaySession>(std::move(session));
}

}  // namespace strimlet
