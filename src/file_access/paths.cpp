/*
 * Splits paths into components, rebuilds them in one normal form, and answers questions about the
 * final name, extension, parent and prefix. The component views point into the caller's text, so
 * that text must outlive them. Every function that compares or rebuilds paths goes through
 * path_components and join_components, so they share one notion of equal paths. Only report_text
 * repairs UTF-8.
 */
#include "file_access/paths.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace strimlet {

// Example: "/a//./b/" gives ["/", "a", "b"], and "./x" gives [".", "x"].
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        out.push_back(path.substr(0, 1));
        i = 1;
    }
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(i, end - i);
        // A leading "." says "relative to here" and stays; anywhere else it adds nothing.
        if (!piece.empty() && !(piece == "." && !out.empty())) out.push_back(piece);
        i = end + 1;
    }
    return out;
}

namespace {

// Joins the first `count` components. A "/" component adds no separator of its own, so ["/", "a",
// "b"] gives "/a/b". A count of 0 gives "".
std::string join_components(const std::vector<std::string_view>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (components[i] == "/") {
            out += '/';
            continue;
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out.append(components[i]);
    }
    return out;
}

}  // namespace

std::string normalized_path(std::string_view path) {
    const auto components = path_components(path);
    return join_components(components, components.size());
}

std::optional<std::string_view> final_name(std::string_view path) {
    // From the end, without splitting the whole path: every event passes through here.
    std::size_t end = path.size();
    // Example: for "a/b/./", trailing slashes are stripped to "a/b/.", the non-leading "." moves
    // the end back, and "b" is returned.
    for (;;) {
        while (end > 0 && path[end - 1] == '/') --end;
        if (end == 0) return std::nullopt;
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view last = path.substr(start, end - start);
        // "." adds nothing unless it leads the path.
        if (last == "." && start > 0) {
            end = start;
            continue;
        }
        // A leading "." or a trailing ".." gives no name that can be read off the text.
        if (last == "." || last == "..") return std::nullopt;
        return last;
    }
}

bool is_normalized(std::string_view path) {
    // A lone "/" is kept as normalized, and a leading "./" passes because a leading "." is kept.
    if (path.size() > 1 && path.back() == '/') return false;
    if (path.size() > 1 && path.substr(path.size() - 2) == "/.") return false;
    return path.find("//") == std::string_view::npos && path.find("/./") == std::string_view::npos;
}

bool has_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // ".bashrc" has no extension, while "a." has one that is empty.
    return dot != std::string_view::npos && dot != 0;
}

std::string extension_of(std::string_view path) {
    const auto name = final_name(path);
    if (!name || !has_extension(*name)) return "";
    const std::string_view ext = name->substr(name->rfind('.') + 1);
    return is_valid_utf8(ext) ? std::string(ext) : std::string();
}

std::optional<std::string> parent_directory(std::string_view path) {
    const auto components = path_components(path);
    // A single relative component such as "a" yields "" rather than none, and "/a" yields "/".
    if (components.empty() || (components.size() == 1 && components[0] == "/")) return std::nullopt;
    return join_components(components, components.size() - 1);
}

std::optional<std::vector<std::string_view>> components_after(std::string_view path,
                                                              std::string_view prefix) {
    auto whole = path_components(path);
    const auto head = path_components(prefix);
    // The match is by component, so "/home/u" is not a prefix of "/home/user". An empty prefix
    // returns every component.
    if (head.size() > whole.size() || !std::equal(head.begin(), head.end(), whole.begin())) {
        return std::nullopt;
    }
    whole.erase(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return whole;
}

std::string report_text(std::string_view path) {
    std::string text = repair_utf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string report_components(const std::vector<std::string_view>& components) {
    return report_text(join_components(components, components.size()));
}

}  // namespace strimlet
