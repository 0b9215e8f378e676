// Which watcher events become a file.access line, with which event type, and under which of
// their paths. Only file-level changes are kept: folders, links and the watcher's own
// bookkeeping events are dropped here, before any file status or Git run is spent on them.
#pragma once

#include <optional>
#include <string>

#include "file_access/file_watcher.hpp"
#include "protocol/observations.hpp"

namespace strimlet {

// The line's event type, or none when the event is dropped: every event about a folder, a link
// or another special file, and every event that is no file-level change.
std::optional<FileAccessEventType> map_event_type(const WatchEvent& event);

// The path a line is about: the new name of a name change that carries both names, else the
// first path. Null for an event without paths; otherwise it points into the event.
const std::string* choose_event_path(const WatchEvent& event);

}  // namespace strimlet
