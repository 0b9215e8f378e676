#include "platform/linux/wayland/toplevel_set.hpp"

namespace strimlet {

void ToplevelSet::on_title(ToplevelKey key, std::string title) {
    entries_[key].pending.title = std::move(title);
}

void ToplevelSet::on_app_id(ToplevelKey key, std::string app_id) {
    entries_[key].pending.app_id = std::move(app_id);
}

void ToplevelSet::on_activated(ToplevelKey key, bool activated) {
    entries_[key].pending.activated = activated;
}

void ToplevelSet::on_done(ToplevelKey key) {
    Entry& e = entries_[key];
    const bool newly_activated = e.pending.activated && !(e.current && e.current->activated);
    if (newly_activated) e.activated_at = ++activations_;
    const bool same = e.current && e.current->app_id == e.pending.app_id &&
                      e.current->title == e.pending.title &&
                      e.current->activated == e.pending.activated;
    if (!same) changed_ = true;
    e.current = e.pending;
}

void ToplevelSet::on_closed(ToplevelKey key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    if (it->second.current) changed_ = true;
    entries_.erase(it);
}

std::optional<ToplevelKey> ToplevelSet::front() const {
    std::optional<ToplevelKey> best;
    std::uint64_t best_at = 0;
    for (const auto& [key, e] : entries_) {
        if (!e.current || !e.current->activated) continue;
        if (!best || e.activated_at > best_at) {
            best = key;
            best_at = e.activated_at;
        }
    }
    return best;
}

const ToplevelInfo* ToplevelSet::find(ToplevelKey key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.current) return nullptr;
    return &*it->second.current;
}

bool ToplevelSet::take_changed() {
    const bool was = changed_;
    changed_ = false;
    return was;
}

}  // namespace strimlet
