#include "platform/linux/kde/kwin_window.hpp"

#include "platform/linux/proc/process_facts.hpp"
#include "platform/linux/wayland/app_id.hpp"

namespace strimlet {
namespace {

constexpr const char* kUnknownProcess = "unknown";

}  // namespace

KwinWindowNamer::KwinWindowNamer(std::shared_ptr<const DesktopAppResolver> apps)
    : apps_(std::move(apps)) {}

WaylandApp KwinWindowNamer::app_of(const KwinWindowFacts& facts) const {
    std::optional<std::string> sandbox = owner_ ? owner_->sandbox_app_id : std::nullopt;
    const std::optional<std::int32_t> pid =
        owner_ ? std::optional<std::int32_t>(owner_->pid) : std::nullopt;
    if (!facts.x11_class) return resolve_app_id(facts.app_id, std::move(sandbox), pid, apps_.get());
    // An XWayland window is named as the X11 source names it: by all the ids it carries.
    WindowAppIds ids;
    if (!facts.app_id.empty()) ids.application_id = facts.app_id;
    ids.sandbox_app_id = sandbox;
    ids.pid = pid;
    ids.wm_class_class = facts.x11_class;
    ids.wm_class_instance = facts.x11_instance;
    if (owner_ && owner_->process_name != kUnknownProcess)
        ids.executable_name = owner_->process_name;
    if (apps_ != nullptr) {
        if (std::optional<ResolvedApp> app = apps_->resolve(ids)) {
            return WaylandApp{std::move(app->desktop_id), app->workspace_kind};
        }
    }
    if (ids.application_id) return WaylandApp{std::move(ids.application_id), std::nullopt};
    if (!facts.x11_class->empty()) return WaylandApp{*facts.x11_class, std::nullopt};
    return WaylandApp{std::move(sandbox), std::nullopt};
}

FrontWindow KwinWindowNamer::name(const KwinWindowFacts& facts) {
    if (facts.pid < 1) {
        owner_.reset();
    } else if (!owner_ || owner_->pid != facts.pid) {
        owner_ = Owner{facts.pid, process_name_of(facts.pid), sandbox_app_id_of(facts.pid)};
    }
    WaylandApp app = app_of(facts);
    FrontAppSnapshot snapshot{
        owner_ ? owner_->process_name : std::string(kUnknownProcess), std::move(app.bundle_id),
        owner_ ? std::optional<std::int32_t>(owner_->pid) : std::nullopt, app.workspace_hint};
    return FrontWindow{std::move(snapshot), facts.title.empty()
                                                ? std::nullopt
                                                : std::optional<std::string>(facts.title)};
}

}  // namespace strimlet
