// The child processes the observer has running, kept so that the end of the process can end
// them too: a Git stuck on a dead network mount must not outlive us, re-parented and still
// running. A child counts from its start until it has been reaped. The set is process-wide
// because children and their reaping are.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace strimlet {

// Starts a child with `spawn` (which returns 0 and sets the pid, or an error number) and
// counts it, unless the process is ending: then nothing starts and ECANCELED comes back.
// Any thread; blocks for as long as `spawn` does.
int spawn_counted_child(const std::function<int(pid_t*)>& spawn, pid_t* pid);

// True once `pid` has ended and been reaped, with its wait status in `status`; it no longer
// counts. A child the end of the process already reaped reads as killed. Any thread; never
// waits for the child.
bool reap_counted_child(pid_t pid, int* status);

// Sends SIGKILL to every counted child and its process group, reaps them, waiting at most
// `bound` for them to go (one stuck in the kernel may take longer), and lets no child start
// afterwards. Any thread; for the end of the process.
void end_all_children(std::chrono::milliseconds bound);

}  // namespace strimlet
