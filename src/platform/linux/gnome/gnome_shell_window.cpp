#include "platform/linux/gnome/gnome_shell_window.hpp"

#include <atomic>
#include <cstring>

#include "common/thread.hpp"
#include "platform/linux/dbus/sd_bus_library.hpp"
#include "platform/linux/proc/process_facts.hpp"
#include "platform/linux/wayland/app_id.hpp"

namespace strimlet {

std::string shell_window_app_id(const ShellWindow& window) {
    return window.gtk_application_id.empty() ? window.wm_class : window.gtk_application_id;
}

bool no_window_in_front(const ShellWindow& window) {
    return window.pid <= 0 && window.wm_class.empty() && window.gtk_application_id.empty() &&
           window.sandboxed_app_id.empty() && window.title.empty();
}

namespace {

constexpr const char* kUnknownProcess = "unknown";
constexpr const char* kShellBusName = "org.gnome.Shell";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kBusDriverPath = "/org/freedesktop/DBus";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Messages taken in per step at most, so a flood on the bus cannot hold the step; the rest makes
// the next step due at once.
constexpr int kMessagesPerStep = 64;

std::string not_enabled_text() {
    return std::string(
               "GNOME Shell does not tell other programs which window is in front; enable "
               "the extension installed with this program that does (gnome-extensions "
               "enable ") +
           kGnomeExtensionUuid +
           ", after logging out and in again if GNOME Shell does not list it yet). It is "
           "followed as soon as it is enabled, without restarting this program; until then no "
           "window is seen";
}

// The hint is given once per run: a session made again after an outage (the screen locked,
// which turns user extensions off) waits for the extension the same way, and the outage had its
// own line.
void write_hint_once(const std::string& text) {
    static std::atomic<bool> written{false};
    if (!written.exchange(true)) write_diagnostic(kWindowFocusDiagnostic + text + "\n");
}

std::string not_believed_text(const std::string& holder) {
    return std::string("the session bus name ") + kGnomeExtensionBusName +
           " is held by a program other than GNOME Shell (" + holder +
           "), so its reports are not believed; " + not_enabled_text();
}

// The microseconds left until `deadline`, at least 1 (sd-bus reads 0 as its own default).
std::uint64_t usec_until(Instant deadline, Clock& clock) {
    const std::int64_t ms = millis_between(clock.now(), deadline);
    return ms > 0 ? static_cast<std::uint64_t>(ms) * 1000 : 1;
}

// Ends a reply whatever path the reading takes.
struct MessageHolder {
    sd_bus_message* message = nullptr;
    ~MessageHolder() {
        if (message != nullptr) sd_bus_library()->message_unref(message);
    }
};

// One "(issss)" value at the reading position of `m`.
bool read_shell_window(const SdBusLibrary& lib, sd_bus_message* m, ShellWindow& out) {
    std::int32_t pid = 0;
    const char* fields[4] = {};
    const int r = lib.message_read(m, kGnomeExtensionSignature, &pid, &fields[0], &fields[1],
                                   &fields[2], &fields[3]);
    if (r <= 0) return false;
    out = ShellWindow{pid, fields[0], fields[1], fields[2], fields[3]};
    return true;
}

class GnomeShellSession final : public DisplaySession {
  public:
    GnomeShellSession(SdBusConnection bus, Clock& clock,
                      std::shared_ptr<const DesktopAppResolver> apps)
        : lib_(*sd_bus_library()), bus_(std::move(bus)), clock_(clock), apps_(std::move(apps)) {}
    ~GnomeShellSession() override {
        // The slots go before the connection they belong to.
        for (sd_bus_slot* slot : {changes_, owner_changes_}) {
            if (slot != nullptr) lib_.slot_unref(slot);
        }
    }
    GnomeShellSession(const GnomeShellSession&) = delete;
    GnomeShellSession& operator=(const GnomeShellSession&) = delete;

    // The start-up steps, in an order that misses no change: subscribe first, then check who
    // owns the names, then read the value. An extension not enabled yet is waited for: the
    // session starts, says so on standard error once, and sees no window until it comes.
    Result<void> start(Instant deadline);

    DisplayRead read_front_window(Instant deadline) override;
    // Every change, of the window or of the extension's owner, is a signal on the bus.
    SourceWait wait_for_change() override { return session_bus_wait(bus_.get()); }

  private:
    struct Owner {
        std::int32_t pid;
        std::string process_name;
        std::optional<std::string> sandbox_app_id;
    };

    // The unique name that owns `name`; absent when nobody does.
    Result<std::optional<std::string>> name_owner(const char* name, Instant deadline);
    Result<ShellWindow> read_property(Instant deadline);
    Result<void> follow(Instant deadline);
    Result<void> take_new_owner(const std::string& owner, Instant deadline);
    DisplayRead front_read();
    const Owner& owner_of(const ShellWindow& window);

    static int on_properties_changed(sd_bus_message* m, void* data, sd_bus_error*);
    static int on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*);

    const SdBusLibrary& lib_;
    SdBusConnection bus_;
    Clock& clock_;
    std::shared_ptr<const DesktopAppResolver> apps_;  // may be null: ids are then kept as seen
    sd_bus_slot* changes_ = nullptr;
    sd_bus_slot* owner_changes_ = nullptr;
    std::string shell_owner_;  // the unique name of GNOME Shell's connection
    bool following_ = false;   // the shell owns the extension's name and its signals are matched
    // While not following: the extension name's latest owner (empty: released), not yet looked at.
    std::optional<std::string> new_owner_;
    std::optional<ShellWindow> window_;
    bool changed_ = true;
    std::optional<std::string> gone_;  // why the extension can no longer be followed
    std::optional<Owner> owner_;
    // The last read, given again while no signal changed the value.
    std::optional<DisplayRead> last_;
};

Result<std::optional<std::string>> GnomeShellSession::name_owner(const char* name,
                                                                 Instant deadline) {
    MessageHolder call;
    int r = lib_.message_new_method_call(bus_.get(), &call.message, kBusDriver, kBusDriverPath,
                                         kBusDriver, "GetNameOwner");
    if (r >= 0) r = lib_.message_append(call.message, "s", name);
    if (r < 0)
        return Error{"cannot ask the session bus who owns " + std::string(name) + " (" +
                     sd_bus_failure(r) + ")"};
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    MessageHolder reply;
    r = lib_.call(bus_.get(), call.message, usec_until(deadline, clock_), &error, &reply.message);
    if (r < 0) {
        const bool unowned =
            error.name != nullptr &&
            std::strcmp(error.name, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0;
        std::string why = sd_bus_failure(r, &error);
        lib_.error_free(&error);
        if (unowned) return std::optional<std::string>();
        return Error{"cannot ask the session bus who owns " + std::string(name) + " (" + why + ")"};
    }
    const char* owner = nullptr;
    if (lib_.message_read(reply.message, "s", &owner) <= 0 || owner == nullptr) {
        return Error{"the session bus gave an unreadable owner of " + std::string(name)};
    }
    return std::optional<std::string>(owner);
}

Result<ShellWindow> GnomeShellSession::read_property(Instant deadline) {
    MessageHolder call;
    // Asked of the checked connection itself, not of the name, which may change hands meanwhile.
    int r = lib_.message_new_method_call(bus_.get(), &call.message, shell_owner_.c_str(),
                                         kGnomeExtensionPath, kPropertiesInterface, "Get");
    if (r >= 0) {
        r = lib_.message_append(call.message, "ss", kGnomeExtensionInterface,
                                kGnomeExtensionProperty);
    }
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    MessageHolder reply;
    if (r >= 0) {
        r = lib_.call(bus_.get(), call.message, usec_until(deadline, clock_), &error,
                      &reply.message);
    }
    if (r < 0) {
        std::string why = sd_bus_failure(r, &error);
        lib_.error_free(&error);
        return Error{"cannot read the front window from GNOME Shell's extension " +
                     std::string(kGnomeExtensionUuid) + " (" + why +
                     "); an extension of another version may be installed: reinstall this "
                     "program's"};
    }
    ShellWindow window;
    if (lib_.message_enter_container(reply.message, 'v', kGnomeExtensionSignature) <= 0 ||
        !read_shell_window(lib_, reply.message, window)) {
        return Error{"GNOME Shell's extension " + std::string(kGnomeExtensionUuid) +
                     " gave the front window in an unknown form; reinstall this program's"};
    }
    return window;
}

Result<void> GnomeShellSession::start(Instant deadline) {
    // Every change of the extension name's owner is followed: it comes when the extension is
    // enabled, and ends this session when the shell ends, the extension is disabled, or another
    // program takes the name.
    const std::string owner_rule = std::string("type='signal',sender='") + kBusDriver + "',path='" +
                                   kBusDriverPath + "',interface='" + kBusDriver +
                                   "',member='NameOwnerChanged',arg0='" + kGnomeExtensionBusName +
                                   "'";
    int r = lib_.add_match_async(bus_.get(), &owner_changes_, owner_rule.c_str(), on_owner_changed,
                                 nullptr, this);
    if (r < 0) return Error{"cannot follow the session bus's names (" + sd_bus_failure(r) + ")"};

    auto shell = name_owner(kShellBusName, deadline);
    if (!shell || !*shell) {
        return Error{"GNOME Shell is not on the session bus (" +
                     (shell ? std::string(kShellBusName) + " has no owner" : shell.error().text) +
                     "); check DBUS_SESSION_BUS_ADDRESS"};
    }
    shell_owner_ = **shell;
    auto extension = name_owner(kGnomeExtensionBusName, deadline);
    if (!extension) return extension.error();
    if (!*extension) {
        write_hint_once(not_enabled_text());
        return {};
    }
    // Another program of the session could take the name first and report made-up windows:
    // only the shell's own connection is believed.
    if (**extension != shell_owner_) {
        write_hint_once(not_believed_text(**extension));
        return {};
    }
    return follow(deadline);
}

// Matches the shell's signals, then reads the value: no change falls between the two.
Result<void> GnomeShellSession::follow(Instant deadline) {
    // The daemon delivers only the shell's signals to this rule, and each is checked again on
    // arrival. Asked without waiting: the daemon handles it before the read that follows.
    const std::string rule = "type='signal',sender='" + shell_owner_ + "',path='" +
                             kGnomeExtensionPath + "',interface='" + kPropertiesInterface +
                             "',member='PropertiesChanged'";
    const int r = lib_.add_match_async(bus_.get(), &changes_, rule.c_str(), on_properties_changed,
                                       nullptr, this);
    if (r < 0) {
        return Error{"cannot follow GNOME Shell's front window (" + sd_bus_failure(r) + ")"};
    }
    auto window = read_property(deadline);
    if (!window) return window.error();
    window_ = std::move(*window);
    changed_ = true;
    following_ = true;
    return {};
}

// The extension's name changed hands while this session waited for it.
Result<void> GnomeShellSession::take_new_owner(const std::string& owner, Instant deadline) {
    if (owner.empty()) return {};
    if (owner != shell_owner_) {
        // The shell may have restarted (as it can on X11) under a new name.
        auto shell = name_owner(kShellBusName, deadline);
        if (!shell) return shell.error();
        if (!*shell || **shell != owner) {
            write_diagnostic(kWindowFocusDiagnostic + not_believed_text(owner) + "\n");
            return {};
        }
        shell_owner_ = owner;
    }
    return follow(deadline);
}

int GnomeShellSession::on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<GnomeShellSession*>(data);
    const char* sender = self->lib_.message_get_sender(m);
    if (sender == nullptr || std::strcmp(sender, kBusDriver) != 0) return 0;
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (self->lib_.message_read(m, "sss", &name, &old_owner, &new_owner) <= 0) return 0;
    if (std::strcmp(name, kGnomeExtensionBusName) != 0) return 0;
    if (!self->following_) {
        self->new_owner_ = new_owner != nullptr ? new_owner : "";
        return 0;
    }
    if (new_owner != nullptr && self->shell_owner_ == new_owner) return 0;
    self->gone_ = std::string("GNOME Shell's extension ") + kGnomeExtensionUuid +
                  " left the session bus (GNOME Shell ended, or the extension was disabled)";
    return 0;
}

int GnomeShellSession::on_properties_changed(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<GnomeShellSession*>(data);
    const SdBusLibrary& lib = self->lib_;
    const char* sender = lib.message_get_sender(m);
    if (sender == nullptr || self->shell_owner_ != sender) return 0;
    const char* interface = nullptr;
    if (lib.message_read(m, "s", &interface) <= 0 ||
        std::strcmp(interface, kGnomeExtensionInterface) != 0) {
        return 0;
    }
    if (lib.message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    while (lib.message_enter_container(m, 'e', "sv") > 0) {
        const char* property = nullptr;
        if (lib.message_read(m, "s", &property) <= 0) return 0;
        if (std::strcmp(property, kGnomeExtensionProperty) == 0 &&
            lib.message_enter_container(m, 'v', kGnomeExtensionSignature) > 0) {
            ShellWindow window;
            if (!read_shell_window(lib, m, window)) return 0;
            if (window != self->window_) {
                self->window_ = std::move(window);
                self->changed_ = true;
            }
            lib.message_exit_container(m);
        } else if (lib.message_skip(m, "v") < 0) {
            return 0;
        }
        lib.message_exit_container(m);
    }
    return 0;
}

const GnomeShellSession::Owner& GnomeShellSession::owner_of(const ShellWindow& window) {
    if (!owner_ || owner_->pid != window.pid) {
        owner_ = Owner{window.pid, process_name_of(window.pid), sandbox_app_id_of(window.pid)};
    }
    return *owner_;
}

DisplayRead GnomeShellSession::front_read() {
    if (!window_ || no_window_in_front(*window_)) {
        return DisplayRead{DisplayRead::Status::none, std::nullopt, {}};
    }
    const ShellWindow& shell = *window_;
    std::optional<std::int32_t> pid;
    std::string process_name = kUnknownProcess;
    std::optional<std::string> sandbox;
    if (shell.pid > 0) {
        const Owner& owner = owner_of(shell);
        pid = owner.pid;
        process_name = owner.process_name;
        sandbox = owner.sandbox_app_id;
    }
    // The shell knows a Flatpak's id from its own records; /proc adds a snap's.
    if (!shell.sandboxed_app_id.empty()) sandbox = shell.sandboxed_app_id;
    WaylandApp app =
        resolve_app_id(shell_window_app_id(shell), std::move(sandbox), pid, apps_.get());
    FrontWindow window{
        FrontAppSnapshot{std::move(process_name), std::move(app.bundle_id), pid,
                         app.workspace_hint},
        shell.title.empty() ? std::nullopt : std::optional<std::string>(shell.title)};
    return DisplayRead{DisplayRead::Status::window, std::move(window), {}};
}

DisplayRead GnomeShellSession::read_front_window(Instant deadline) {
    // Takes in what the bus has queued; sd_bus_process never waits for more.
    for (int i = 0; i < kMessagesPerStep; ++i) {
        const int r = lib_.process(bus_.get(), nullptr);
        if (r < 0) {
            return DisplayRead{DisplayRead::Status::lost, std::nullopt,
                               "the session bus connection broke (" + sd_bus_failure(r) + ")"};
        }
        if (r == 0) break;
    }
    if (gone_) return DisplayRead{DisplayRead::Status::lost, std::nullopt, *gone_};
    if (!following_ && new_owner_) {
        const std::string owner = std::move(*new_owner_);
        new_owner_.reset();
        if (auto taken = take_new_owner(owner, deadline); !taken) {
            return DisplayRead{DisplayRead::Status::lost, std::nullopt, taken.error().text};
        }
    }
    if (changed_ || !last_) {
        last_ = front_read();
        changed_ = false;
    }
    return *last_;
}

}  // namespace

ConnectResult start_gnome_shell_session(std::unique_ptr<WaylandConnection> connection,
                                        Instant deadline, Clock& monotonic,
                                        std::shared_ptr<const DesktopAppResolver> apps) {
    // The compositor's socket only told which desktop this is; everything else comes over D-Bus.
    connection.reset();
    auto bus = open_session_bus();
    if (!bus) return bus.error();
    auto session = std::make_unique<GnomeShellSession>(std::move(*bus), monotonic, std::move(apps));
    if (auto started = session->start(deadline); !started) return started.error();
    return std::unique_ptr<DisplaySession>(std::move(session));
}

}  // namespace strimlet
