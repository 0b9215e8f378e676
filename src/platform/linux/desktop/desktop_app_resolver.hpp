// Which installed application a window belongs to, by the ids the window itself carries, for
// any Linux window source (X11 properties, a Wayland toplevel's app_id). The answer is the
// application's desktop-file id and what its desktop entry's categories say it is.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop/bus_name_owners.hpp"
#include "platform/linux/desktop/desktop_database.hpp"
#include "protocol/observations.hpp"

namespace strimlet {

// The ids a window carries, each absent when the window has none. Compared without case.
struct WindowAppIds {
    // _GTK_APPLICATION_ID on X11, or a Wayland toplevel's app_id.
    std::optional<std::string> application_id = std::nullopt;
    // _KDE_NET_WM_DESKTOP_FILE.
    std::optional<std::string> kde_desktop_file = std::nullopt;
    // The Flatpak application id, or the snap name, of the window's process.
    std::optional<std::string> sandbox_app_id = std::nullopt;
    // The two halves of WM_CLASS (X11 only).
    std::optional<std::string> wm_class_class = std::nullopt;
    std::optional<std::string> wm_class_instance = std::nullopt;
    // The executable's file name. An instance that only repeats it is the toolkit's default,
    // not a name the program chose, so it is not matched: windows are never named after their
    // executable (`xterm -class X` stays X). Absent when it cannot be read (another user's
    // process): the instance is then not matched at all, as the default cannot be told apart.
    std::optional<std::string> executable_name = std::nullopt;
    // The process that owns the window, when the window source knows it.
    std::optional<std::int32_t> pid = std::nullopt;
};

struct ResolvedApp {
    std::string desktop_id;  // without ".desktop"
    std::vector<std::string> categories;
    // What the categories name: terminal, browser or editor; absent for anything else.
    std::optional<WorkspaceContext> workspace_kind = std::nullopt;
};

// TerminalEmulator gives terminal, WebBrowser browser, TextEditor or IDE editor (in that
// order of precedence); anything else, absent.
std::optional<WorkspaceContext> workspace_kind_from_categories(
    const std::vector<std::string>& categories);

// The entry the ids lead to, tried in this order: the application id, the KDE desktop file,
// the sandbox id (a snap's entries are named "<snap>_<app>"), StartupWMClass against the
// instance then the class, then the desktop-file id against the class then the instance.
// An instance that repeats the executable's name is never matched. An application id that
// names no entry (a Wayland app id is often the program's own name) is then matched as desktops
// match it: a well-known name on the session bus that is a desktop id and that the window's
// process owns, as the bus daemon says (`bus` may be null); the entry whose StartupWMClass is
// the id; the one entry whose Exec or TryExec starts a program of that name. Absent when none
// leads anywhere.
std::optional<ResolvedApp> resolve_window_app(const DesktopDatabase& database,
                                              const WindowAppIds& ids,
                                              BusNameOwners* bus = nullptr);

// The database in use, replaced whole when the applications folders change.
class DesktopAppResolver {
  public:
    // `bus` answers which process holds a name on the session bus; may be null.
    explicit DesktopAppResolver(std::shared_ptr<const DesktopDatabase> database,
                                std::shared_ptr<BusNameOwners> bus = nullptr)
        : database_(std::move(database)), bus_(std::move(bus)) {}

    // Any thread; blocks beyond copying a pointer under a lock only for an application id that
    // names no entry, on a window whose pid is known: then for the bus's answers.
    std::optional<ResolvedApp> resolve(const WindowAppIds& ids) const;
    // Any thread; the database lookups after this call see `database`.
    void replace(std::shared_ptr<const DesktopDatabase> database);
    std::shared_ptr<const DesktopDatabase> database() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const DesktopDatabase> database_;
    std::shared_ptr<BusNameOwners> bus_;
};

// Main thread, at start-up: reads the database from this process's environment now, then
// starts the thread that reads it again whenever an applications folder changes (inotify),
// so no tick ever reads a desktop entry. A folder that cannot be watched is named once on
// standard error; the database read at start stays in use.
std::shared_ptr<DesktopAppResolver> start_desktop_app_resolver();

}  // namespace strimlet
