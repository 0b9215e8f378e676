#include "platform/linux/desktop/desktop_app_resolver.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace strimlet {
namespace {

constexpr std::string_view kSuffix = ".desktop";

bool has(const std::vector<std::string>& categories, std::string_view category) {
    return std::find(categories.begin(), categories.end(), category) != categories.end();
}

// A window may name its desktop file with the suffix (some KDE programs do).
std::string_view without_suffix(std::string_view id) {
    if (id.ends_with(kSuffix)) id.remove_suffix(kSuffix.size());
    return id;
}

const DesktopApp* by_id(const DesktopDatabase& db, const std::optional<std::string>& id) {
    if (!id || id->empty()) return nullptr;
    return db.find_by_id(without_suffix(*id));
}

const DesktopApp* by_sandbox_id(const DesktopDatabase& db, const std::optional<std::string>& id) {
    if (const DesktopApp* app = by_id(db, id)) return app;
    // snapd exports each application of a snap as "<snap>_<app>.desktop"; the snap's main
    // application carries the snap's own name.
    if (!id || id->empty()) return nullptr;
    return db.find_by_id(*id + "_" + *id);
}

const DesktopApp* by_wm_class(const DesktopDatabase& db, const std::optional<std::string>& cls) {
    if (!cls || cls->empty()) return nullptr;
    return db.find_by_startup_wm_class(*cls);
}

// The instance, unless it only repeats the executable's file name or that name is unknown.
std::optional<std::string> chosen_instance(const WindowAppIds& ids) {
    if (!ids.wm_class_instance || ids.wm_class_instance->empty()) return std::nullopt;
    if (!ids.executable_name || *ids.executable_name == *ids.wm_class_instance) return std::nullopt;
    return ids.wm_class_instance;
}

// The entry named by a well-known bus name the window's own process holds. The daemon's pid
// is asked only for names that are desktop ids, so a busy bus costs a lookup per name.
const DesktopApp* by_bus_name(const DesktopDatabase& db, const WindowAppIds& ids,
                              BusNameOwners* bus) {
    if (bus == nullptr || !ids.pid || *ids.pid < 1) return nullptr;
    for (const std::string& name : bus->well_known_names()) {
        const DesktopApp* app = db.find_by_id(name);
        if (app != nullptr && bus->owner_pid(name) == ids.pid) return app;
    }
    return nullptr;
}

// An application id that names no entry, matched as desktops match a Wayland app id.
const DesktopApp* by_app_id_owner(const DesktopDatabase& db, const WindowAppIds& ids,
                                  BusNameOwners* bus) {
    if (!ids.application_id || ids.application_id->empty()) return nullptr;
    if (const DesktopApp* app = by_bus_name(db, ids, bus)) return app;
    if (const DesktopApp* app = by_wm_class(db, ids.application_id)) return app;
    return db.find_by_unique_program(*ids.application_id);
}

const DesktopApp* find_app(const DesktopDatabase& db, const WindowAppIds& ids, BusNameOwners* bus) {
    if (const DesktopApp* app = by_id(db, ids.application_id)) return app;
    if (const DesktopApp* app = by_id(db, ids.kde_desktop_file)) return app;
    if (const DesktopApp* app = by_sandbox_id(db, ids.sandbox_app_id)) return app;
    const std::optional<std::string> instance = chosen_instance(ids);
    // A browser's installed web app keeps the browser's class and names itself in the
    // instance ("crx_<app>"), which its entry gives as StartupWMClass: the instance goes first,
    // or every web app would be taken for its browser.
    if (const DesktopApp* app = by_wm_class(db, instance)) return app;
    if (const DesktopApp* app = by_wm_class(db, ids.wm_class_class)) return app;
    if (const DesktopApp* app = by_id(db, ids.wm_class_class)) return app;
    if (const DesktopApp* app = by_id(db, instance)) return app;
    return by_app_id_owner(db, ids, bus);
}

}  // namespace

std::optional<WorkspaceContext> workspace_kind_from_categories(
    const std::vector<std::string>& categories) {
    if (has(categories, "TerminalEmulator")) return WorkspaceContext::terminal;
    if (has(categories, "WebBrowser")) return WorkspaceContext::browser;
    // TextEditor goes with the main category Utility and IDE with Development; Development
    // alone (an interpreter, a diff viewer, an interface designer) is no editor.
    if (has(categories, "TextEditor") || has(categories, "IDE")) return WorkspaceContext::editor;
    return std::nullopt;
}

std::optional<ResolvedApp> resolve_window_app(const DesktopDatabase& database,
                                              const WindowAppIds& ids, BusNameOwners* bus) {
    const DesktopApp* app = find_app(database, ids, bus);
    if (app == nullptr) return std::nullopt;
    return ResolvedApp{app->id, app->categories, workspace_kind_from_categories(app->categories)};
}

std::optional<ResolvedApp> DesktopAppResolver::resolve(const WindowAppIds& ids) const {
    const std::shared_ptr<const DesktopDatabase> db = database();
    if (!db) return std::nullopt;
    return resolve_window_app(*db, ids, bus_.get());
}

void DesktopAppResolver::replace(std::shared_ptr<const DesktopDatabase> database) {
    std::lock_guard<std::mutex> lock(mutex_);
    database_.swap(database);
    // The old database is released outside the lock, when `database` goes out of scope.
}

std::shared_ptr<const DesktopDatabase> DesktopAppResolver::database() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return database_;
}

}  // namespace strimlet
