// What a child process can ask of the operating system about the host that started it: a
// signal when the host ends, and the host's leaked descriptors kept away from our own children.
// The Linux and Apple adapters implement these; each is called once, from the entry, before
// any thread exists.
#pragma once

namespace strimlet {

// Asks for `signo` when the parent process ends. False where the system offers no such
// request; then only the check of standard output notices a host that is gone.
bool request_signal_on_parent_exit(int signo);

// Marks every descriptor above standard error close-on-exec: whatever the host left open by
// mistake then never reaches a Git child, and the host is not kept waiting on a pipe end a
// grandchild holds.
void mark_inherited_descriptors_cloexec();

}  // namespace strimlet
