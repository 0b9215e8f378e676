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

// `prefix` is what the folder's own path would be reported as; a file in it adds its name.
void append_reported(std::string& out, const std::string& prefix, std::string_view name) {
    out = prefix;
    if (!out.empty() && out.back() != '/') out += '/';
    out += report_text(name);
}

// The folder where a `.git` entry at or in `path` lives, canonical like the folders answers
// are kept under; a folder already gone is named by its canonical parent and its name.
std::string canonical_folder(std::string_view path) {
    return normalized_path(canonical_path_of(std::string(path)));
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
    if (data_dir) own.folders.push_back(normalized_path(canonical_path_of(*data_dir)));
    return own;
}

std::size_t ResolutionMemory::PathKeyHash::operator()(const PathKey& key) const {
    return std::hash<std::string_view>{}(key.name) ^ (key.folder * 0x9E3779B97F4A7C15ull);
}

ResolutionMemory::ResolutionMemory(std::optional<std::string> home, ObserverFiles own,
                                   std::size_t path_bound)
    : home_(std::move(home)), own_(std::move(own)), path_bound_(path_bound ? path_bound : 1) {}

std::string ResolutionMemory::path_text(std::uint32_t path) const {
    const PathEntry& entry = entries_[path];
    std::string text = folders_[entry.folder].path;
    if (text != "/") text += '/';
    text += entry.name;
    return text;
}

ResolutionMemory::Lookup ResolutionMemory::resolve(std::string_view event_path) {
    forget_passing_failures();
    std::string_view path = event_path;
    if (!is_normalized(path)) {
        scratch_ = normalized_path(path);
        path = scratch_;
    }
    const auto name = final_name(path);
    // The loop never asks for such a path; it is taken for one of the observer's own.
    if (!name) return Lookup{Lookup::Status::own, 0, 0};
    const std::uint32_t folder = intern(folder_part(path));
    return lookup_path(find_or_add_path(folder, *name), false);
}

ResolutionMemory::Lookup ResolutionMemory::resolve_path(std::uint32_t index) {
    return lookup_path(index, true);
}

ResolutionMemory::Lookup ResolutionMemory::lookup_path(std::uint32_t index, bool waited) {
    const auto pending = [&](std::uint32_t wait) {
        entries_[index].flags |= kWaiting;
        return Lookup{Lookup::Status::pending, index, wait};
    };
    // Only a change that waited ends the wait: a later change of the path, answered at once,
    // still goes out behind the ones waiting, which hold the path's number.
    if (waited) entries_[index].flags &= static_cast<std::uint8_t>(~kWaiting);
    {
        const PathEntry& entry = entries_[index];
        if (entry.resolved == kNone || folders_[entry.resolved].stamp != entry.stamp) {
            const std::uint32_t wait = resolve_entry(index);
            if (wait != kNone) return pending(wait);
        }
    }
    const PathEntry& entry = entries_[index];
    if (entry.flags & kOwn) return Lookup{Lookup::Status::own, index, 0};
    if (entry.flags & kWhole) {
        answer_ = &whole_.at(index);
        return Lookup{Lookup::Status::answered, index, 0};
    }
    const std::uint32_t wait = answer_folder(entry.resolved);
    if (wait != kNone) return pending(wait);
    const Folder& answer = folders_[entry.resolved];
    append_reported(current_.reported_path, answer.prefix, entry.name);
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
    if (f.kind == GitRootAnswer::Kind::not_started) passing_.push_back(folder);
    return true;
}

void ResolutionMemory::forget_passing_failures() {
    // The changes that waited for these answers have been written as outside any working tree;
    // the next change asks Git afresh, so a moment without descriptors is not kept for the run.
    for (const std::uint32_t folder : passing_) {
        if (folders_[folder].asked && folders_[folder].kind == GitRootAnswer::Kind::not_started) {
            drop_at_and_below(folders_[folder].path);
        }
    }
    passing_.clear();
}

std::uint32_t ResolutionMemory::resolve_entry(std::uint32_t index) {
    const std::string event_path =
        joined(folders_[entries_[index].folder].path, entries_[index].name);
    const std::string resolved = resolved_path_of(event_path);
    const auto parent = parent_directory(resolved);
    const auto name = final_name(resolved);
    std::uint8_t flags = is_own(resolved) ? kOwn : 0;
    // The common case: Git's first question is about the folder the file lies in (a directory
    // at the path itself would be asked first), and the file keeps its name through the links.
    const bool by_folder =
        parent && name && *name == entries_[index].name && !is_directory(resolved);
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
    entry.flags = flags | (entry.flags & kWaiting);
    set_resolved(entry, resolved_folder);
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
            // a hung folder stays in no tree until its answers are dropped. One where Git could
            // not be started even after the retries is in no tree until the next change.
            case GitRootAnswer::Kind::cannot_start:
            case GitRootAnswer::Kind::timed_out:
            case GitRootAnswer::Kind::not_started:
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
    const std::string folder = canonical_folder(path);
    drop_at_and_below(folder);
    if (const auto top = find_folder(folder)) forget_gone_folders(*top);
    // The folder as the event named it, when that differs from its canonical name.
    if (const auto named = find_folder(normalized_path(path))) forget_gone_folders(*named);
}

void ResolutionMemory::forget_gone_folders(std::uint32_t top) {
    // Leaves first: a folder is let go once nothing refers to it and it is no longer there.
    std::vector<std::uint32_t> order{top};
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& children = folders_[order[i]].children;
        order.insert(order.end(), children.begin(), children.end());
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        Folder& f = folders_[*it];
        if (f.path.empty() || f.paths != 0 || !f.children.empty() || f.asking) continue;
        if (has_entry(f.path)) continue;
        if (f.parent != kNone) std::erase(folders_[f.parent].children, *it);
        folder_ids_.erase(f.path);
        // The stamp goes on, so an answer about the folder that was here is never taken for one
        // about the folder that takes its slot next.
        const std::uint32_t stamp = f.stamp + 1;
        f = Folder{};
        f.stamp = stamp;
        free_folders_.push_back(*it);
    }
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
    std::uint32_t id = 0;
    if (free_folders_.empty()) {
        id = static_cast<std::uint32_t>(folders_.size());
        folders_.emplace_back();
    } else {
        id = free_folders_.back();
        free_folders_.pop_back();
    }
    Folder& f = folders_[id];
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

std::uint32_t ResolutionMemory::find_or_add_path(std::uint32_t folder, std::string_view name) {
    if (const auto found = path_ids_.find(PathKey{folder, name}); found != path_ids_.end()) {
        unlink_use(found->second);
        link_use(found->second);
        return found->second;
    }
    make_room();
    std::uint32_t index = 0;
    if (free_paths_.empty()) {
        index = static_cast<std::uint32_t>(entries_.size());
        entries_.emplace_back();
    } else {
        index = free_paths_.back();
        free_paths_.pop_back();
    }
    PathEntry& entry = entries_[index];
    entry.name.assign(name);
    entry.folder = folder;
    ++folders_[folder].paths;
    path_ids_.emplace(PathKey{folder, entry.name}, index);
    link_use(index);
    return index;
}

void ResolutionMemory::make_room() {
    // From the one used longest ago; a path whose change waits for Git keeps its number.
    std::uint32_t candidate = oldest_;
    while (path_ids_.size() >= path_bound_ && candidate != kNone) {
        const std::uint32_t next = entries_[candidate].newer;
        if (!(entries_[candidate].flags & kWaiting)) forget_entry(candidate);
        candidate = next;
    }
}

void ResolutionMemory::forget(std::string_view path) {
    std::string_view normal = path;
    std::string copy;
    if (!is_normalized(normal)) {
        copy = normalized_path(normal);
        normal = copy;
    }
    const auto name = final_name(normal);
    const auto folder = name ? find_folder(folder_part(normal)) : std::nullopt;
    if (!folder) return;
    const auto found = path_ids_.find(PathKey{*folder, *name});
    if (found == path_ids_.end() || (entries_[found->second].flags & kWaiting)) return;
    forget_entry(found->second);
}

void ResolutionMemory::forget_entry(std::uint32_t index) {
    PathEntry& entry = entries_[index];
    path_ids_.erase(PathKey{entry.folder, entry.name});
    unlink_use(index);
    whole_.erase(index);
    release_folder_ref(entry.folder);
    if (entry.resolved != kNone) release_folder_ref(entry.resolved);
    entry = PathEntry{};  // gives the name's memory back
    free_paths_.push_back(index);
}

void ResolutionMemory::set_resolved(PathEntry& entry, std::uint32_t folder) {
    ++folders_[folder].paths;
    if (entry.resolved != kNone) release_folder_ref(entry.resolved);
    entry.resolved = folder;
}

void ResolutionMemory::release_folder_ref(std::uint32_t folder) { --folders_[folder].paths; }

void ResolutionMemory::unlink_use(std::uint32_t index) {
    PathEntry& entry = entries_[index];
    (entry.newer == kNone ? newest_ : entries_[entry.newer].older) = entry.older;
    (entry.older == kNone ? oldest_ : entries_[entry.older].newer) = entry.newer;
    entry.newer = entry.older = kNone;
}

void ResolutionMemory::link_use(std::uint32_t index) {
    PathEntry& entry = entries_[index];
    entry.newer = kNone;
    entry.older = newest_;
    if (newest_ != kNone) entries_[newest_].newer = index;
    newest_ = index;
    if (oldest_ == kNone) oldest_ = index;
}

}  // namespace strimlet
