// Starting the observer's worker threads: detached, default stack, never joined. A worker
// that cannot start ends the process, because the observer would otherwise run half-blind.
#pragma once

#include <functional>
#include <string>

namespace strimlet {

// Starts `body` on a detached thread. No exception escapes the body: one would end the whole
// process, so it is reported on standard error under `activity` and the thread ends.
void spawn_detached(const char* activity, std::function<void()> body);

// Writes one whole line to standard error in a single write (diagnostics are outside the
// output lock, so a single write keeps them from mixing).
void write_diagnostic(const std::string& line);

}  // namespace strimlet
