// Picking the front window from the window server's list of on-screen windows, and naming its
// application from the running-application registry. Pure decisions over two small interfaces:
// the Apple adapter wraps the real window list and registry, tests wrap tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "window_focus/front_window_source.hpp"

namespace strimlet {

// The entries of an entry that the walk reads.
enum class WindowListKey { layer, owner_pid, name };

// What reading an entry's value as a signed 32-bit integer gave.
struct Int32Read {
    enum class Status { value, missing, not_a_number, inexact };
    Status status = Status::missing;
    std::int32_t value = 0;  // meaningful only with Status::value
};

// One copy of the window list, front to back. Implementations read lazily, so a value the
// walk never asks for costs nothing.
class WindowList {
  public:
    virtual ~WindowList() = default;
    // Main thread, inside one snapshot; never blocks.
    virtual std::size_t count() const = 0;
    // Main thread; never blocks. The value at `key` as an exact signed 32-bit integer.
    virtual Int32Read read_int32(std::size_t index, WindowListKey key) const = 0;
    // Main thread; never blocks. The value at `key` as valid UTF-8 text; absent when the key is
    // missing or its value is not a string.
    virtual std::optional<std::string> read_text(std::size_t index, WindowListKey key) const = 0;
};

// What the registry knows of a running application; each text is valid UTF-8.
struct RunningApplication {
    std::optional<std::string> bundle_id;
    // The last path component of the executable's location; absent when the application has
    // no executable location or the location has no last component.
    std::optional<std::string> executable_name;
};

class ApplicationRegistry {
  public:
    virtual ~ApplicationRegistry() = default;
    // Main thread, inside one snapshot; blocks only as long as the registry query takes.
    virtual std::optional<RunningApplication> application_for(std::int32_t pid) = 0;
};

// The entry chosen as front window: its owner and, when the list names it, its title.
struct FrontWindowEntry {
    std::int32_t pid = 0;
    std::optional<std::string> title;
};

// The first entry of layer 0 whose owner is at least 1. An unreadable layer or owner on an
// entry visited on the way ends the walk with nothing: the list cannot be trusted past it.
std::optional<FrontWindowEntry> find_front_window(const WindowList& list);

// The snapshot for the front window's owner. An application the registry does not know keeps
// its pid and is named "unknown".
FrontAppSnapshot snapshot_for(std::int32_t pid, ApplicationRegistry& registry);

// The whole snapshot: `list` is null when the window server gave no list.
std::optional<FrontWindow> front_window_from(const WindowList* list, ApplicationRegistry& registry);

}  // namespace strimlet
