#include "file_access/resolution_memory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "common/file_status.hpp"
#include "file_access/paths.hpp"

namespace strimlet {
namespace {

bool has_entry(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string joined(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') path += '/';
    path.append(name);
    return path;
}

// The folder part of a normalized path: everything before its last "/", or "/" itself.
std::string_view folder_part(std::string_view normalized) {
    const std::size_t slash = normalized.rfind('/');
    if (slash == std::string_view::npos) return {};
    return slash == 0 ? normalized.substr(0, 1) : normalized.substr(0, slash);
}

std::size_t path_hash(std::uint32_t folder, std::string_view name) {
    return std::hash<std::string_view>{}(name) ^ (folder * 0x9E3779B97F4A7C15ull);
}

// `prefix` is what the folder's own path would be reported as; a file in it adds its name.
void append_reported(std::string& out, const std::string& prefix, std::string_view name) {
    out = prefix;
    if (!out.empty() && out.back() != '/') out += '/';
    out += report_text(name);
}

// The folder where a `.git` entry at or in `path` lives, canonical like the folders answers
// are kept under; a folder already gone is named by its canonical parent and its name.
std::string canonical_folder(std::string_view path) {
    return normalized_path(resolved_path_of(std::string(path)));
}

}  // namespace

ObserverFiles ObserverFiles::of_this_process(const std::optional<std::string>& data_dir) {
    ObserverFiles own;
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st {};
        // A pipe or a terminal cannot be a watched file.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            own.files.push_back({st.st_dev, st.st_ino});
    }
    if (data_dir) own.folders.push_back(normalized_path(resolved_path_of(*data_dir)));
    return own;
}

ResolutionMemory::ResolutionMemory(std::optional<std::string> home, ObserverFiles own)
    : home_(std::move(home)), own_(std::move(own)) {}

ResolutionMemory::Lookup ResolutionMemory::resolve(std::string_view event_path) {
    std::string_view path = event_path;
    if (!is_normalized(path)) {
        scratch_ = normalized_path(path);
        path = scratch_;
    }
    const auto name = final_name(path);
    // The loop never asks for such a path; it is taken for one of the observer's own.
    if (!name) return Lookup{Lookup::Status::own, 0, 0};
    const std::uint32_t folder = intern(folder_part(path));
    return resolve_path(find_or_add_path(folder, *name));
}

ResolutionMemory::Lookup ResolutionMemory::resolve_path(std::uint32_t index) {
    {
        const PathEntry& entry = entries_[index];
        if (entry.resolved == kNone || folders_[entry.resolved].stamp != entry.stamp) {
            const std::uint32_t wait = resolve_entry(index);
            if (wait != kNone) return Lookup{Lookup::Status::pending, index, wait};
        }
    }
    const PathEntry& entry = entries_[index];
    if (entry.flags & kOwn) return Lookup{Lookup::Status::own, index, 0};
    if (entry.flags & kWhole) {
        answer_ = &whole_.at(index);
        return Lookup{Lookup::Status::answered, index, 0};
    }
    const std::uint32_t wait = answer_folder(entry.resolved);
    if (wait != kNone) return Lookup{Lookup::Status::pending, index, wait};
    const Folder& answer = folders_[entry.resolved];
    append_reported(current_.reported_path, answer.prefix, name_of(entry));
    current_.repository_id = answer.repository_id;
    current_.in_project = answer.in_project;
    answer_ = &current_;
    return Lookup{Lookup::Status::answered, index, 0};
}

std::optional<ResolutionMemory::Question> ResolutionMemory::question_for(std::uint32_t folder) {
    Folder& f = folders_[folder];
    if (f.asked || f.asking) return std::nullopt;
    f.asking = true;
    return Question{folder, f.stamp, f.path};
}

bool ResolutionMemory::store_answer(std::uint32_t folder, std::uint32_t stamp,
                                    GitRootAnswer answer) {
    Folder& f = folders_[folder];
    // Its answers were dropped while Git ran: what Git said may be about the old tree.
    if (f.stamp != stamp || f.asked) return false;
    f.asking = false;
    f.asked = true;
    f.kind = answer.kind;
    f.root_text = std::move(answer.root_text);
    return true;
}

std::uint32_t ResolutionMemory::resolve_entry(std::uint32_t index) {
    const std::string event_path =
        joined(folders_[entries_[index].folder].path, name_of(entries_[index]));
    const std::string resolved = resolved_path_of(event_path);
    const auto parent = parent_directory(resolved);
    const auto name = final_name(resolved);
    std::uint8_t flags = is_own(resolved) ? kOwn : 0;
    // The common case: Git's first question is about the folder the file lies in (a directory
    // at the path itself would be asked first), and the file keeps its name through the links.
    const bool by_folder =
        parent && name && *name == name_of(entries_[index]) && !is_directory(resolved);
    std::uint32_t resolved_folder = kNone;
    if (by_folder) {
        resolved_folder = intern(normalized_path(*parent));
        whole_.erase(index);
    } else {
        const RootLookup root = root_for(first_query_dir(resolved));
        if (root.wait != kNone) return root.wait;
        flags |= kWhole;
        // Its answer is kept whole; its stamp is its folder's, or that of "/" at worst.
        resolved_folder = intern(parent ? normalized_path(*parent) : std::string("/"));
        whole_[index] = resolution_from(resolved, root.root, home_);
    }
    PathEntry& entry = entries_[index];
    entry.flags = flags;
    entry.resolved = resolved_folder;
    entry.stamp = folders_[resolved_folder].stamp;
    return kNone;
}

std::uint32_t ResolutionMemory::answer_folder(std::uint32_t folder) {
    if (!folders_[folder].answered) {
        const std::string path = folders_[folder].path;
        const RootLookup root = root_for(path);
        if (root.wait != kNone) return root.wait;
        const GitResolution r = resolution_from(path, root.root, home_);
        Folder& f = folders_[folder];
        f.answered = true;
        f.in_project = r.in_project;
        f.prefix = r.reported_path;
        f.repository_id = r.repository_id;
    }
    return kNone;
}

ResolutionMemory::RootLookup ResolutionMemory::root_for(std::optional<std::string> query_dir) {
    while (query_dir) {
        // Inside a repository's own `.git` folder Git finds no working tree and fails, up to
        // the folder that holds it: asked there at once, a `git clone` writing hundreds of
        // folders into `.git` costs no run for them.
        if (auto holder = folder_holding_git_folder(*query_dir)) {
            query_dir = std::move(holder);
            continue;
        }
        const std::uint32_t id = intern(normalized_path(*query_dir));
        if (!folders_[id].asked) {
            // Git cannot even enter it: its walk goes on to the parent, and so does ours.
            if (!is_directory(folders_[id].path)) {
                query_dir = parent_directory(folders_[id].path);
                continue;
            }
            // No `.git` here or above: Git would fail here and at every folder above.
            if (!git_entry_at_or_above(id)) return {};
            return RootLookup{std::nullopt, id};
        }
        const Folder& f = folders_[id];
        switch (f.kind) {
            case GitRootAnswer::Kind::root:
                return RootLookup{f.root_text, kNone};
            // Without Git, or with one that hung here, asking further up would only cost more;
            // a hung folder stays in no tree until its answers are dropped.
            case GitRootAnswer::Kind::cannot_start:
            case GitRootAnswer::Kind::timed_out:
                return {};
            case GitRootAnswer::Kind::no_answer:
                query_dir = parent_directory(f.path);
                break;
        }
    }
    return {};
}

bool ResolutionMemory::git_entry_at_or_above(std::uint32_t folder) {
    for (std::uint32_t id = folder; id != kNone; id = folders_[id].parent) {
        Folder& f = folders_[id];
        if (f.git_entry == GitEntry::unknown) {
            f.git_entry = has_entry(joined(f.path, ".git")) ? GitEntry::present : GitEntry::absent;
        }
        if (f.git_entry == GitEntry::present) return true;
    }
    return false;
}

bool ResolutionMemory::is_own(const std::string& resolved) const {
    for (const auto& folder : own_.folders) {
        if (components_after(resolved, folder)) return true;
    }
    if (own_.files.empty()) return false;
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return false;
    const ObserverFiles::Identity identity{st.st_dev, st.st_ino};
    for (const auto& file : own_.files) {
        if (file == identity) return true;
    }
    return false;
}

std::optional<std::string> ResolutionMemory::git_folder_of(std::string_view path) {
    const std::string normal = normalized_path(path);
    const auto name = final_name(normal);
    if (!name) return std::nullopt;
    auto parent = parent_directory(normal);
    if (*name == ".git") return parent;
    // What makes Git take a `.git` folder for a repository; other entries (the index, its
    // lock, the configuration) change with every command and decide nothing of the kind.
    if (*name != "HEAD" && *name != "objects" && *name != "refs" && *name != "commondir") {
        return std::nullopt;
    }
    if (!parent) return std::nullopt;
    const auto parent_name = final_name(*parent);
    if (parent_name && *parent_name == ".git") return parent_directory(*parent);
    return std::nullopt;
}

std::optional<std::string> ResolutionMemory::folder_holding_git_folder(std::string_view folder) {
    const auto components = path_components(folder);
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (components[i] != ".git") continue;
        std::string holder;
        for (std::size_t j = 0; j < i; ++j) {
            if (!holder.empty() && holder.back() != '/') holder += '/';
            holder.append(components[j]);
        }
        return holder;
    }
    return std::nullopt;
}

void ResolutionMemory::git_entry_changed(std::string_view path) {
    if (const auto folder = git_folder_of(path)) drop_at_and_below(canonical_folder(*folder));
}

void ResolutionMemory::folder_changed(std::string_view path) {
    drop_at_and_below(canonical_folder(path));
}

void ResolutionMemory::drop_at_and_below(std::string_view path) {
    // Every folder below one that is known is known too (interning adds the parents first).
    const auto top = find_folder(path);
    if (!top) return;
    std::vector<std::uint32_t> pending{*top};
    while (!pending.empty()) {
        Folder& f = folders_[pending.back()];
        pending.pop_back();
        ++f.stamp;
        // A folder that went away took the `.git` entries below it along: each is looked at again.
        f.git_entry = GitEntry::unknown;
        f.asked = false;
        f.asking = false;  // a question still out is for the old stamp: its answer is dropped
        f.answered = false;
        f.root_text.clear();
        pending.insert(pending.end(), f.children.begin(), f.children.end());
    }
}

std::uint32_t ResolutionMemory::intern(std::string_view folder) {
    if (const auto found = folder_ids_.find(folder); found != folder_ids_.end()) {
        return found->second;
    }
    std::uint32_t parent = kNone;
    if (const auto up = parent_directory(folder)) parent = intern(*up);
    const auto id = static_cast<std::uint32_t>(folders_.size());
    Folder& f = folders_.emplace_back();
    f.path = std::string(folder);
    f.parent = parent;
    if (parent != kNone) folders_[parent].children.push_back(id);
    folder_ids_.emplace(f.path, id);
    return id;
}

std::optional<std::uint32_t> ResolutionMemory::find_folder(std::string_view folder) const {
    const auto found = folder_ids_.find(folder);
    if (found == folder_ids_.end()) return std::nullopt;
    return found->second;
}

std::string_view ResolutionMemory::name_of(const PathEntry& entry) const {
    return std::string_view(
        name_chunks_[entry.name_at / kNameChunk].get() + entry.name_at % kNameChunk,
        entry.name_size);
}

std::uint32_t ResolutionMemory::store_name(std::string_view name) {
    if (chunk_used_ + name.size() > kNameChunk) {
        name_chunks_.push_back(std::make_unique<char[]>(kNameChunk));
        chunk_used_ = 0;
    }
    std::memcpy(name_chunks_.back().get() + chunk_used_, name.data(), name.size());
    const auto at =
        static_cast<std::uint32_t>((name_chunks_.size() - 1) * kNameChunk + chunk_used_);
    chunk_used_ += name.size();
    return at;
}

std::uint32_t ResolutionMemory::find_or_add_path(std::uint32_t folder, std::string_view name) {
    if (slots_.empty()) slots_.assign(1024, 0);
    std::size_t mask = slots_.size() - 1;
    std::size_t at = path_hash(folder, name) & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask) {
        const PathEntry& entry = entries_[slots_[at] - 1];
        if (entry.folder == folder && name_of(entry) == name) return slots_[at] - 1;
    }
    const auto index = static_cast<std::uint32_t>(entries_.size());
    const std::uint32_t name_at = store_name(name);
    entries_.push_back(
        PathEntry{folder, name_at, static_cast<std::uint16_t>(name.size()), 0, kNone, 0});
    slots_[at] = index + 1;
    // Kept at most half full, so a probe ends soon.
    if (entries_.size() * 2 > slots_.size()) {
        std::vector<std::uint32_t> grown(slots_.size() * 2, 0);
        mask = grown.size() - 1;
        for (std::uint32_t i = 0; i < entries_.size(); ++i) {
            std::size_t to = path_hash(entries_[i].folder, name_of(entries_[i])) & mask;
            while (grown[to] != 0) to = (to + 1) & mask;
            grown[to] = i + 1;
        }
        slots_.swap(grown);
    }
    return index;
}

}  // namespace strimlet
