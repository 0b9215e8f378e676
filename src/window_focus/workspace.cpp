#include "window_focus/workspace.hpp"

#include <cstdlib>

#include "common/utf8.hpp"

namespace strimlet {
namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::optional<std::string> studio_bundle_id_from_env() {
    const char* value = std::getenv("TAVIK_STUDIO_BUNDLE_ID");
    if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// `studio` is called only when the rules before it did not decide.
template <typename StudioLookup>
WorkspaceContext classify(std::string_view bundle, std::string_view process_name,
                          StudioLookup studio_lookup) {
    const std::string name = lower_for_keyword_match(process_name);
    if (bundle == "com.apple.Terminal") return WorkspaceContext::terminal;
    if (contains(bundle, "iTerm")) return WorkspaceContext::terminal;
    if (contains(name, "terminal")) return WorkspaceContext::terminal;
    if (contains(name, "iterm")) return WorkspaceContext::terminal;
    if (bundle.starts_with("com.google.Chrome")) return WorkspaceContext::browser;
    if (bundle == "com.apple.Safari") return WorkspaceContext::browser;
    if (contains(bundle, "Firefox")) return WorkspaceContext::browser;
    if (bundle == "com.microsoft.VSCode") return WorkspaceContext::editor;
    if (bundle == "company.thebrowser.Browser") return WorkspaceContext::browser;
    if (contains(bundle, "com.todesktop")) return WorkspaceContext::editor;
    if (bundle == "dev.zed.Zed") return WorkspaceContext::editor;
    if (contains(name, "cursor")) return WorkspaceContext::editor;
    if (std::string_view(name).ends_with("code helper")) return WorkspaceContext::editor;
    if (!bundle.empty()) {
        const std::optional<std::string> studio = studio_lookup();
        if (studio && !studio->empty() && bundle == *studio) return WorkspaceContext::studio;
    }
    if (contains(bundle, "tavik")) return WorkspaceContext::studio;
    return WorkspaceContext::other;
}

}  // namespace

WorkspaceContext classify_workspace_with(std::string_view bundle, std::string_view process_name,
                                         const std::optional<std::string>& studio) {
    return classify(bundle, process_name, [&] { return studio; });
}

WorkspaceContext classify_workspace(const std::optional<std::string>& bundle_id,
                                    std::string_view process_name) {
    const std::string_view bundle = bundle_id ? std::string_view(*bundle_id) : std::string_view();
    return classify(bundle, process_name, studio_bundle_id_from_env);
}

WorkspaceContext classify_front_app(const FrontAppSnapshot& app) {
    const WorkspaceContext by_rules = classify_workspace(app.bundle_id, app.process_name);
    if (by_rules != WorkspaceContext::other || !app.workspace_hint) return by_rules;
    return *app.workspace_hint;
}

}  // namespace strimlet
