// What the core asks of a platform, in one list. Each platform's folder defines every name here
// in one place: the adapters' makers in its factories.cpp, the host-process calls in its
// host_process.cpp, the cryptography in its crypto file. A new platform starts from this file
// and the ports it names, not from the linker's list of missing symbols
// (docs/architecture.md walks through it).
//
// This is the one file under src/platform the core includes; it includes only the core's own
// headers, the ports whose adapters it makes.
#pragma once

#include <memory>

#include "common/crypto.hpp"
#include "common/result.hpp"
#include "file_access/file_watcher.hpp"
#include "input_cadence/input_tap.hpp"
#include "meeting_presence/audio_probe.hpp"
#include "meeting_presence/meeting_aliases.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {

// The front window source. Made once at start-up, on the main thread; the source keeps its own
// connection for the life of the process.
std::unique_ptr<FrontWindowSource> make_front_window_source();

// The input tap, made on the tap thread.
std::unique_ptr<InputTap> make_input_tap();

// The audio probe. Made only when meeting presence is on, so the sound server is never touched
// otherwise.
std::unique_ptr<AudioProbe> make_audio_probe();

// Other names of the applications the meeting rules know, as this platform's programs carry
// them; empty where the rules' own identifiers are the platform's. Any thread; the table is
// constant.
MeetingAliases platform_meeting_aliases();

// The file watcher, with its thread already running. Fails when the system refuses one.
Result<std::unique_ptr<FileWatcher>> make_file_watcher(FileWatcher::Delivery deliver);

// The host process. Each is called once, from the entry, before any thread exists.
//
// Asks for `signo` when the parent process ends. False where the system offers no such
// request; then only the check of standard output notices a host that is gone.
bool request_signal_on_parent_exit(int signo);
// Marks every descriptor above standard error close-on-exec: whatever the host left open by
// mistake then never reaches a Git child, and the host is not kept waiting on a pipe end a
// grandchild holds.
void mark_inherited_descriptors_cloexec();

// Cryptography comes from the platform's library as well: `sha256`, `hmac_sha256` and
// `secure_random_bytes`, declared with the core's `Digest` in common/crypto.hpp, which the
// core's callers include on their own (Linux: OpenSSL's libcrypto; Apple: CommonCrypto).

}  // namespace strimlet
