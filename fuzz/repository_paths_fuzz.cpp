// Repository resolution and home stripping accept any path bytes: the walk up the parents
// ends, the reported text is valid UTF-8 with no backslash, a path inside a working tree is
// reported relative to it with a 16-digit id, and a path outside one has no id. Git is replaced
// by an answer drawn from the input, so no child process runs.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "file_access/paths.hpp"
#include "file_access/repository.hpp"

namespace {

// The input is split at NULs: event path, home (absent when empty), the one directory whose
// query names a root, that root's text, and one byte choosing how every other query ends.
std::string_view field(std::string_view& rest) {
    const std::size_t nul = rest.find('\0');
    const std::string_view f = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    return f;
}

bool is_report_text(const std::string& text) {
    return strimlet::is_valid_utf8(text) && text.find('\\') == std::string::npos;
}

bool is_hex16(const std::string& id) {
    if (id.size() != 16) return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string path(field(rest));
    const std::string home_field(field(rest));
    const std::string answered_dir(field(rest));
    const std::string root_text(field(rest));
    const unsigned char mode = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
    const std::optional<std::string> home =
        home_field.empty() ? std::nullopt : std::optional<std::string>(home_field);

    const std::string stripped = strimlet::strip_home_prefix(path, home);
    if (!is_report_text(stripped)) std::abort();
    // A path below home loses exactly home's components.
    if (home) {
        if (auto after = strimlet::components_after(path, *home)) {
            if (stripped != strimlet::report_components(*after)) std::abort();
        }
    }

    if (path.empty() || path[0] != '/') return 0;  // event paths are always absolute
    int queries = 0;
    const strimlet::GitRootQuery query = [&](const std::string& dir) {
        // Every step must go up: the walk from any path ends well within its length.
        if (++queries > static_cast<int>(path.size()) + 8) std::abort();
        if (dir == answered_dir)
            return strimlet::GitRootAnswer{strimlet::GitRootAnswer::Kind::root, root_text};
        switch (mode % 4) {
            case 1:
                return strimlet::GitRootAnswer{strimlet::GitRootAnswer::Kind::cannot_start, ""};
            case 2:
                return strimlet::GitRootAnswer{strimlet::GitRootAnswer::Kind::timed_out, ""};
            default:
                return strimlet::GitRootAnswer{strimlet::GitRootAnswer::Kind::no_answer, ""};
        }
    };
    const strimlet::GitResolution r = strimlet::resolve_repository(path, home, query);
    if (!is_report_text(r.reported_path)) std::abort();
    if (r.in_project) {
        if (!is_hex16(r.repository_id)) std::abort();
        // Never an absolute path for a file inside a project.
        if (!r.reported_path.empty() && r.reported_path[0] == '/') std::abort();
    } else if (!r.repository_id.empty()) {
        std::abort();
    }
    return 0;
}
