// The compositor's toplevel windows as its foreign-toplevel events describe them, and which one
// is in front. Each handle's title, app id and state arrive one event at a time and take effect
// together on the handle's "done"; a handle ends with "closed". Pure bookkeeping over handle
// keys, so the event order rules are tested without a compositor.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace strimlet {

using ToplevelKey = std::uintptr_t;

struct ToplevelInfo {
    std::string app_id;  // valid UTF-8; empty when the client set none
    std::string title;   // valid UTF-8; empty when the client set none
    bool activated = false;
};

class ToplevelSet {
  public:
    // Main thread, from the event dispatch; none blocks.
    void on_title(ToplevelKey key, std::string title);
    void on_app_id(ToplevelKey key, std::string app_id);
    void on_activated(ToplevelKey key, bool activated);
    void on_done(ToplevelKey key);
    void on_closed(ToplevelKey key);

    // The activated toplevel, as of the last "done" of each. When a compositor reports more than
    // one (a seat each), the one activated last. Absent when none is.
    std::optional<ToplevelKey> front() const;
    const ToplevelInfo* find(ToplevelKey key) const;

    // Whether anything that was applied or closed since the last call changed what is known.
    bool take_changed();

  private:
    struct Entry {
        ToplevelInfo pending;
        std::optional<ToplevelInfo> current;  // absent until the first "done"
        std::uint64_t activated_at = 0;       // order of the "done" that activated it
    };
    std::map<ToplevelKey, Entry> entries_;
    std::uint64_t activations_ = 0;
    bool changed_ = true;
};

}  // namespace strimlet
