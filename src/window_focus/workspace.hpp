// Sorting the front application into one of five workspace kinds, by an ordered list of rules
// on its bundle identifier and lowered process name. The first rule that holds decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/observations.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {

// Reads TAVIK_STUDIO_BUNDLE_ID on every call, so a change of the environment applies at once.
WorkspaceContext classify_workspace(const std::optional<std::string>& bundle_id,
                                    std::string_view process_name);

// The same rules with the studio identifier given (absent when unset, not text, or empty).
WorkspaceContext classify_workspace_with(std::string_view bundle_id, std::string_view process_name,
                                         const std::optional<std::string>& studio_bundle_id);

// The kind reported for a front application: the rules above, and where they give "other",
// the platform's hint. The studio rule comes before "other", so the host's studio stays
// studio whatever the hint says.
WorkspaceContext classify_front_app(const FrontAppSnapshot& app);

}  // namespace strimlet
