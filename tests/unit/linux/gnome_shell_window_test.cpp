// The GNOME Shell source against a real, private dbus-daemon, with a stand-in for the shell's
// connection (it owns org.gnome.Shell and the extension's name and serves the property) and a
// second, rogue connection of the same session. Checked here: the value read at start, changes
// taken from the shell only, an extension enabled (or a name freed by another program) after the
// start taken up, the end of the session when the name goes, and what the main loop sleeps on:
// the bus, ready on a change and quiet once it is read.
#include "platform/linux/gnome/gnome_shell_window.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "platform/linux/dbus/sd_bus_library.hpp"
#include "private_bus.hpp"
#include "written_focus.hpp"

namespace strimlet {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(60);

const SdBusLibrary& lib() { return *sd_bus_library(); }

// Whether the main loop, sleeping on `wait` for at most `timeout_ms`, would wake for it.
bool wakes_within(const SourceWait& wait, int timeout_ms) {
    Clock& clock = system_monotonic_clock();
    if (wait.due) {
        const int until_due = poll_timeout_millis(clock, *wait.due);
        if (until_due <= timeout_ms) return true;
    }
    std::vector<pollfd> fds;
    for (const WaitDescriptor& d : wait.descriptors) fds.push_back(pollfd{d.fd, d.events, 0});
    return ::poll(fds.data(), fds.size(), timeout_ms) > 0;
}

// Long enough for a stray wake-up to show, short enough to keep the suite quick; a quiet check
// can only pass late, never fail by the machine being slow.
constexpr int kQuietMs = 300;

// A connection of the test's own on the private bus.
class Peer {
  public:
    Peer() {
        auto bus = open_session_bus();
        EXPECT_TRUE(bus) << bus.error().text;
        if (bus) bus_ = std::move(*bus);
    }
    ~Peer() {
        if (object_ != nullptr) lib().slot_unref(object_);
    }

    void call_driver(const char* member, const char* types, const char* name,
                     std::uint32_t flags = 0) {
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        const int r =
            std::string(types) == "su"
                ? lib().call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", member, &error, &reply, types, name,
                                    flags)
                : lib().call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", member, &error, &reply, types, name);
        EXPECT_GE(r, 0) << member << " " << name << ": " << sd_bus_failure(r, &error);
        if (reply != nullptr) lib().message_unref(reply);
        lib().error_free(&error);
    }
    void own(const char* name) { call_driver("RequestName", "su", name); }
    void release(const char* name) { call_driver("ReleaseName", "s", name); }
    // Every message sent so far has been routed by the daemon once this returns.
    void round_trip() { call_driver("GetNameOwner", "s", "org.freedesktop.DBus"); }

    // Serves the extension's property with `window`.
    void serve(ShellWindow window) {
        window_ = std::move(window);
        ASSERT_GE(lib().add_object(bus_.get(), &object_, kGnomeExtensionPath, on_call, this), 0);
    }

    void emit(const ShellWindow& w) {
        sd_bus_message* m = nullptr;
        ASSERT_GE(lib().message_new_signal(bus_.get(), &m, kGnomeExtensionPath,
                                           "org.freedesktop.DBus.Properties", "PropertiesChanged"),
                  0);
        ASSERT_GE(lib().message_append(m, "sa{sv}as", kGnomeExtensionInterface, 1,
                                       kGnomeExtensionProperty, kGnomeExtensionSignature, w.pid,
                                       w.wm_class.c_str(), w.gtk_application_id.c_str(),
                                       w.sandboxed_app_id.c_str(), w.title.c_str(), 0),
                  0);
        ASSERT_GE(lib().send(bus_.get(), m, nullptr), 0);
        lib().message_unref(m);
    }

    // Answers what has arrived, without waiting.
    void pump() {
        while (lib().process(bus_.get(), nullptr) > 0) {
        }
    }

  private:
    static int on_call(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Peer*>(data);
        if (lib().message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get") <= 0) {
            return 0;
        }
        const ShellWindow& w = self->window_;
        return lib().reply_method_return(m, "v", kGnomeExtensionSignature, w.pid,
                                         w.wm_class.c_str(), w.gtk_application_id.c_str(),
                                         w.sandboxed_app_id.c_str(), w.title.c_str());
    }

    SdBusConnection bus_;
    sd_bus_slot* object_ = nullptr;
    ShellWindow window_;
};

class GnomeShellSource : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(bus_.start("strimlet-gnome-bus")); }

    // Starts the source on its own thread while `shell` answers its calls here.
    ConnectResult start(Peer& shell) {
        auto started = std::async(std::launch::async, [] {
            Clock& clock = system_monotonic_clock();
            return start_gnome_shell_session(nullptr, add_millis(clock.now(), 60'000), clock,
                                             nullptr);
        });
        while (started.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            shell.pump();
        }
        return started.get();
    }

    // One read that may call the shell (taking up a late extension), made while `shell`
    // answers here.
    static DisplayRead read_serving(DisplaySession& session, Peer& shell) {
        auto read = std::async(std::launch::async, [&session] {
            Clock& clock = system_monotonic_clock();
            return session.read_front_window(add_millis(clock.now(), 60'000));
        });
        while (read.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            shell.pump();
        }
        return read.get();
    }

    // Reads ticks until `done` holds for one, at most for the deadline; the last read.
    static DisplayRead read_until(DisplaySession& session,
                                  const std::function<bool(const DisplayRead&)>& done) {
        const auto deadline = SteadyClock::now() + kDeadline;
        DisplayRead read;
        do {
            read = session.read_front_window(system_monotonic_clock().now());
            if (done(read)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (SteadyClock::now() < deadline);
        return read;
    }

    static std::optional<std::string> bundle_of(const DisplayRead& read) {
        return read.window ? read.window->snapshot.bundle_id : std::nullopt;
    }

    PrivateSessionBus bus_;
};

const ShellWindow kEditor{::getpid(), "mousepad", "org.xfce.mousepad", "", "notes.txt - Mousepad"};
const ShellWindow kTerminal{::getpid(), "foot", "", "", "~"};
const ShellWindow kForged{1, "forged", "org.example.Forged", "", "forged"};

TEST_F(GnomeShellSource, ReadsAtStartThenFollowsTheShellsSignalsOnly) {
    Peer shell;
    shell.serve(kEditor);
    shell.own("org.gnome.Shell");
    shell.own(kGnomeExtensionBusName);
    auto session = start(shell);
    ASSERT_TRUE(session) << session.error().text;

    DisplayRead first = (*session)->read_front_window(system_monotonic_clock().now());
    ASSERT_EQ(first.status, DisplayRead::Status::window);
    EXPECT_EQ(bundle_of(first), "org.xfce.mousepad");
    EXPECT_EQ(first.window->snapshot.pid, ::getpid());
    EXPECT_EQ(first.window->window_title, "notes.txt - Mousepad");

    // Another program of the session sends a change in the extension's name.
    Peer rogue;
    rogue.emit(kForged);
    rogue.round_trip();
    DisplayRead after_forgery = (*session)->read_front_window(system_monotonic_clock().now());
    EXPECT_EQ(bundle_of(after_forgery), "org.xfce.mousepad");

    // The shell's own change is taken; a window without GTK id is named by its WM class.
    shell.emit(kTerminal);
    DisplayRead changed = read_until(**session, [](const DisplayRead& r) {
        return r.window && r.window->snapshot.bundle_id == "foot";
    });
    EXPECT_EQ(bundle_of(changed), "foot");
    EXPECT_EQ(changed.window->window_title, "~");

    // Nothing in front.
    shell.emit(ShellWindow{});
    DisplayRead none = read_until(
        **session, [](const DisplayRead& r) { return r.status == DisplayRead::Status::none; });
    EXPECT_EQ(none.status, DisplayRead::Status::none);

    // The extension is disabled: its name goes, and with it the session.
    shell.release(kGnomeExtensionBusName);
    DisplayRead lost = read_until(
        **session, [](const DisplayRead& r) { return r.status == DisplayRead::Status::lost; });
    ASSERT_EQ(lost.status, DisplayRead::Status::lost);
    EXPECT_NE(lost.failure.find("left the session bus"), std::string::npos) << lost.failure;
}

// The extension's property has no length bound: a GTK application id or a WM class of any
// size and content comes over the bus, and reaches the line only cleaned and bounded.
TEST_F(GnomeShellSource, AHostileIdOverTheBusIsWrittenCleanedAndBounded) {
    const std::string hostile = testing::hostile_app_id();
    Peer shell;
    shell.serve(ShellWindow{::getpid(), "foot", hostile, "", hostile});
    shell.own("org.gnome.Shell");
    shell.own(kGnomeExtensionBusName);
    auto session = start(shell);
    ASSERT_TRUE(session) << session.error().text;
    DisplayRead by_gtk_id = (*session)->read_front_window(system_monotonic_clock().now());
    ASSERT_TRUE(by_gtk_id.window.has_value());
    EXPECT_EQ(testing::written_focus_data(*by_gtk_id.window).value("application_bundle_id", ""),
              testing::hostile_app_id_as_written());

    shell.emit(ShellWindow{::getpid(), hostile, "", "", "~"});
    DisplayRead by_class = read_until(
        **session, [](const DisplayRead& r) { return r.window && r.window->window_title == "~"; });
    ASSERT_TRUE(by_class.window.has_value());
    EXPECT_EQ(testing::written_focus_data(*by_class.window).value("application_bundle_id", ""),
              testing::hostile_app_id_as_written());
}

// The extension is enabled after the observer started, or another program that held its name
// lets it go: the session waits without a window, then follows the shell from the moment the
// name is the shell's.
TEST_F(GnomeShellSource, TakesUpAnExtensionEnabledAfterTheStart) {
    struct Case {
        const char* name;
        bool held_by_another_program;
    };
    const Case cases[] = {{"extension not enabled yet", false},
                          {"name held by another program at first", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer shell;
        shell.serve(kEditor);
        shell.own("org.gnome.Shell");
        Peer rogue;
        rogue.serve(kForged);
        if (c.held_by_another_program) rogue.own(kGnomeExtensionBusName);
        auto session = start(shell);
        ASSERT_TRUE(session) << session.error().text;
        EXPECT_EQ((*session)->read_front_window(system_monotonic_clock().now()).status,
                  DisplayRead::Status::none);
        const SourceWait waiting = (*session)->wait_for_change();
        ASSERT_FALSE(waiting.polled);

        // The shell asks for the name; it is the shell's once the other program lets it go.
        shell.own(kGnomeExtensionBusName);
        if (c.held_by_another_program) rogue.release(kGnomeExtensionBusName);
        EXPECT_TRUE(wakes_within(waiting, 60'000)) << "the name's new owner woke nothing";
        const auto deadline = SteadyClock::now() + kDeadline;
        DisplayRead read;
        do {
            read = read_serving(**session, shell);
        } while (read.status == DisplayRead::Status::none && SteadyClock::now() < deadline);
        ASSERT_EQ(read.status, DisplayRead::Status::window) << read.failure;
        EXPECT_EQ(bundle_of(read), "org.xfce.mousepad");

        // From then on its signals are followed.
        shell.emit(kTerminal);
        EXPECT_EQ(bundle_of(read_until(**session,
                                       [](const DisplayRead& r) {
                                           return r.window &&
                                                  r.window->snapshot.bundle_id == "foot";
                                       })),
                  "foot");
        shell.release(kGnomeExtensionBusName);
        shell.release("org.gnome.Shell");
    }
}

// Between changes the main loop sleeps on the bus: a change makes it ready, the read takes in
// all of it, and the bus is quiet again until the next one.
TEST_F(GnomeShellSource, AChangeWakesTheLoopAndItsReadLeavesTheBusQuiet) {
    Peer shell;
    shell.serve(kEditor);
    shell.own("org.gnome.Shell");
    shell.own(kGnomeExtensionBusName);
    auto session = start(shell);
    ASSERT_TRUE(session) << session.error().text;
    DisplaySession& source = **session;
    // The start's own replies may still be on their way: read them all in.
    read_until(source,
               [&](const DisplayRead&) { return !wakes_within(source.wait_for_change(), 0); });
    const SourceWait idle = source.wait_for_change();
    ASSERT_FALSE(idle.polled);
    ASSERT_FALSE(idle.descriptors.empty());
    EXPECT_FALSE(wakes_within(idle, kQuietMs)) << "the bus woke the loop with nothing changed";

    shell.emit(kTerminal);
    ASSERT_TRUE(wakes_within(idle, 60'000)) << "the change woke nothing";
    const DisplayRead changed = source.read_front_window(system_monotonic_clock().now());
    EXPECT_EQ(bundle_of(changed), "foot");
    EXPECT_FALSE(wakes_within(source.wait_for_change(), kQuietMs)) << "the read left the bus ready";
}

// A burst of changes larger than one step takes in: every step leaves the loop a reason to wake
// (the bus still ready, or messages already read due at once), so the last change is never
// stranded in a queue the socket no longer signals.
TEST_F(GnomeShellSource, ABurstLargerThanAStepIsNeverStranded) {
    Peer shell;
    shell.serve(kEditor);
    shell.own("org.gnome.Shell");
    shell.own(kGnomeExtensionBusName);
    auto session = start(shell);
    ASSERT_TRUE(session) << session.error().text;
    DisplaySession& source = **session;
    constexpr int kChanges = 300;
    for (int i = 0; i < kChanges; ++i) {
        shell.emit(ShellWindow{::getpid(), "foot", "", "", "change " + std::to_string(i)});
    }
    shell.round_trip();
    const std::string last = "change " + std::to_string(kChanges - 1);
    const auto deadline = SteadyClock::now() + kDeadline;
    DisplayRead read;
    do {
        ASSERT_TRUE(wakes_within(source.wait_for_change(), 60'000)) << "a change was stranded";
        read = source.read_front_window(system_monotonic_clock().now());
    } while (!(read.window && read.window->window_title == last) && SteadyClock::now() < deadline);
    ASSERT_TRUE(read.window.has_value());
    EXPECT_EQ(read.window->window_title, last);
}

}  // namespace
}  // namespace strimlet
