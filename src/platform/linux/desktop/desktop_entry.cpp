#include "platform/linux/desktop/desktop_entry.hpp"

#include "common/utf8.hpp"

namespace strimlet {
namespace {

constexpr std::string_view kMainGroup = "[Desktop Entry]";
constexpr std::string_view kSuffix = ".desktop";

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The escapes of a string value (\s \n \t \r \\), and for lists "\;" as a literal semicolon.
// An unknown escape keeps its character; a lone trailing backslash is dropped.
std::string unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            if (value[i] != '\\') out += value[i];
            continue;
        }
        const char next = value[++i];
        switch (next) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                out += next;
                break;
        }
    }
    return repair_utf8(out);
}

std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        const bool escaped = i > 0 && value[i - 1] == '\\';
        if (i < value.size() && (value[i] != ';' || escaped)) continue;
        std::string item = unescape(value.substr(start, i - start));
        if (!item.empty()) items.push_back(std::move(item));
        start = i + 1;
    }
    return items;
}

// The words of an Exec value whose string escapes are already undone: split at spaces outside
// double quotes; inside them a backslash keeps the next character. Absent for an unclosed quote.
std::optional<std::vector<std::string>> exec_words(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                word += c == '\\' && i + 1 < exec.size() ? exec[++i] : c;
            }
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            in_word = true;
            if (c == '"') {
                quoted = true;
            } else {
                word += c;
            }
        }
    }
    if (quoted) return std::nullopt;
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// env's options that take the next word as their value.
bool env_option_with_value(std::string_view word) {
    return word == "-u" || word == "--unset" || word == "-C" || word == "--chdir" || word == "-S" ||
           word == "--split-string";
}

// The first word that is the program itself: `env [options] [NAME=value ...] program` starts
// the program, and desktops name such an entry after it.
std::optional<std::string> program_word(const std::vector<std::string>& words) {
    std::size_t i = 0;
    if (i < words.size() && file_name_of(words[i]) == "env") {
        ++i;
        while (i < words.size()) {
            const std::string& w = words[i];
            if (env_option_with_value(w)) {
                i += 2;
            } else if (w.starts_with('-') || w.find('=') != std::string::npos) {
                ++i;
            } else {
                break;
            }
        }
    }
    if (i >= words.size()) return std::nullopt;
    const std::string_view name = file_name_of(words[i]);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

void add_program(DesktopEntry& entry, const std::optional<std::string>& program) {
    if (!program) return;
    for (const std::string& known : entry.programs) {
        if (known == *program) return;
    }
    entry.programs.push_back(*program);
}

struct SeenKeys {
    bool type = false, hidden = false, no_display = false, wm_class = false, categories = false;
    bool exec = false, try_exec = false;
};

// Takes `key`'s value once; a localised key ("Name[de]") never matches a plain one.
void take(DesktopEntry& entry, SeenKeys& seen, std::optional<std::string>& exec,
          std::optional<std::string>& try_exec, std::string_view key, std::string_view value) {
    const auto first = [](bool& flag) {
        const bool was = flag;
        flag = true;
        return !was;
    };
    if (key == "Type" && first(seen.type)) {
        entry.application = value == "Application";
    } else if (key == "Hidden" && first(seen.hidden)) {
        entry.hidden = value == "true";
    } else if (key == "NoDisplay" && first(seen.no_display)) {
        entry.no_display = value == "true";
    } else if (key == "StartupWMClass" && first(seen.wm_class)) {
        entry.startup_wm_class = unescape(value);
    } else if (key == "Categories" && first(seen.categories)) {
        entry.categories = split_list(value);
    } else if (key == "Exec" && first(seen.exec)) {
        exec = exec_program_name(unescape(value));
    } else if (key == "TryExec" && first(seen.try_exec)) {
        const std::string program = unescape(value);
        if (!file_name_of(program).empty()) try_exec = std::string(file_name_of(program));
    }
}

}  // namespace

std::optional<std::string> exec_program_name(std::string_view exec) {
    const std::optional<std::vector<std::string>> words = exec_words(exec);
    if (!words) return std::nullopt;
    return program_word(*words);
}

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
    std::optional<DesktopEntry> entry;
    SeenKeys seen;
    std::optional<std::string> exec;
    std::optional<std::string> try_exec;
    bool in_main = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim_spaces(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        // A line that opens a bracket without closing it is malformed, not a group.
        if (line.front() == '[' && line.back() == ']') {
            // A second [Desktop Entry] group is an error of the file; the first one counts.
            in_main = line == kMainGroup && !entry;
            if (in_main) entry.emplace();
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!in_main || eq == std::string_view::npos) continue;
        take(*entry, seen, exec, try_exec, trim_spaces(line.substr(0, eq)),
             trim_spaces(line.substr(eq + 1)));
    }
    if (entry) {
        add_program(*entry, exec);
        add_program(*entry, try_exec);
    }
    return entry;
}

std::optional<std::string> desktop_file_id(std::string_view relative_path) {
    if (!relative_path.ends_with(kSuffix) || relative_path.size() == kSuffix.size()) {
        return std::nullopt;
    }
    relative_path.remove_suffix(kSuffix.size());
    std::string id(relative_path);
    for (char& c : id) {
        if (c == '/') c = '-';
    }
    return id;
}

}  // namespace strimlet
