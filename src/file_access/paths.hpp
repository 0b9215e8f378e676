// Path arithmetic shared by the watcher thread and the repository lookup. Paths are bytes as
// the system gives them; only the text that is finally reported is repaired to UTF-8. Paths are
// compared component by component, so a doubled or trailing separator never makes two names
// of one file differ.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strimlet {

// The components of `path`: a leading "/" is a component of its own; empty components (from
// doubled or trailing separators) and "." anywhere but first are left out.
std::vector<std::string_view> path_components(std::string_view path);

// `path` rebuilt from its components: the form under which one file is known once.
std::string normalized_path(std::string_view path);

// True when normalized_path(path) would give `path` back.
bool is_normalized(std::string_view path);

// The final name component; none for "/", a path ending in "..", "." or an empty path.
std::optional<std::string_view> final_name(std::string_view path);

// True when `name` has a dot that is not only its leading character (".bashrc" has none).
bool has_extension(std::string_view name);

// The text after the last dot of the final name, letter case kept; "" when the name has no
// extension, or when the extension is not valid UTF-8 (it is reported as text).
std::string extension_of(std::string_view path);

// `path` without its last component; none when nothing is left to remove ("/" or "").
std::optional<std::string> parent_directory(std::string_view path);

// The components of `path` that follow `prefix`, when `prefix`'s components are its leading
// components; none otherwise.
std::optional<std::vector<std::string_view>> components_after(std::string_view path,
                                                              std::string_view prefix);

// Components joined with "/" as reported text: invalid UTF-8 repaired, every backslash as "/".
std::string report_components(const std::vector<std::string_view>& components);

// Any path as reported text: invalid UTF-8 repaired, every backslash as "/".
std::string report_text(std::string_view path);

}  // namespace strimlet
