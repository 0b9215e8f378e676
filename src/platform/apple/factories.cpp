// The Apple adapters behind the core's four platform interfaces, chosen by the build: the
// makers src/platform/platform.hpp lists.
#include "platform/apple/cg_window_source.hpp"
#include "platform/apple/core_audio_probe.hpp"
#include "platform/apple/event_tap.hpp"
#include "platform/apple/fsevents_watcher.hpp"
#include "platform/apple/ns_application_registry.hpp"
#include "platform/platform.hpp"

namespace strimlet {

std::unique_ptr<FrontWindowSource> make_front_window_source() {
    return std::make_unique<CgWindowSource>(make_running_application_registry());
}

std::unique_ptr<AudioProbe> make_audio_probe() { return std::make_unique<CoreAudioProbe>(); }

// The meeting rules name the Apple bundle identifiers themselves.
MeetingAliases platform_meeting_aliases() { return {}; }

std::unique_ptr<InputTap> make_input_tap() { return std::make_unique<CgEventTap>(); }

Result<std::unique_ptr<FileWatcher>> make_file_watcher(FileWatcher::Delivery deliver) {
    return std::unique_ptr<FileWatcher>(std::make_unique<FsEventsWatcher>(std::move(deliver)));
}

}  // namespace strimlet
