#include "window_focus/window_list_walk.hpp"

namespace strimlet {
namespace {

constexpr const char* kUnknownProcess = "unknown";

}  // namespace

std::optional<FrontWindowEntry> find_front_window(const WindowList& list) {
    const std::size_t count = list.count();
    for (std::size_t i = 0; i < count; ++i) {
        const Int32Read layer = list.read_int32(i, WindowListKey::layer);
        if (layer.status != Int32Read::Status::value) return std::nullopt;
        if (layer.value != 0) continue;
        const Int32Read owner = list.read_int32(i, WindowListKey::owner_pid);
        if (owner.status != Int32Read::Status::value) return std::nullopt;
        if (owner.value < 1) continue;
        // The title is read only for the chosen entry.
        return FrontWindowEntry{owner.value, list.read_text(i, WindowListKey::name)};
    }
    return std::nullopt;
}

FrontAppSnapshot snapshot_for(std::int32_t pid, ApplicationRegistry& registry) {
    FrontAppSnapshot snapshot{kUnknownProcess, std::nullopt, pid};
    std::optional<RunningApplication> app = registry.application_for(pid);
    if (!app) return snapshot;
    snapshot.bundle_id = std::move(app->bundle_id);
    if (app->executable_name) snapshot.process_name = std::move(*app->executable_name);
    return snapshot;
}

std::optional<FrontWindow> front_window_from(const WindowList* list,
                                             ApplicationRegistry& registry) {
    if (list == nullptr) return std::nullopt;
    std::optional<FrontWindowEntry> entry = find_front_window(*list);
    if (!entry) return std::nullopt;
    return FrontWindow{snapshot_for(entry->pid, registry), std::move(entry->title)};
}

}  // namespace strimlet
