// The Apple adapters behind the core's four platform interfaces, chosen by the build.
#include "file_access/file_watcher.hpp"
#include "input_cadence/input_tap.hpp"
#include "macos/apple/cg_window_source.hpp"
#include "macos/apple/core_audio_probe.hpp"
#include "macos/apple/event_tap.hpp"
#include "macos/apple/fsevents_watcher.hpp"
#include "macos/apple/ns_application_registry.hpp"
#include "main/platform.hpp"

namespace strimlet {

std::unique_ptr<FrontWindowSource> make_front_window_source() {
    return std::make_unique<CgWindowSource>(make_running_application_registry());
}

std::unique_ptr<AudioProbe> make_audio_probe() { return std::make_unique<CoreAudioProbe>(); }

std::unique_ptr<InputTap> make_input_tap() { return std::make_unique<CgEventTap>(); }

Result<std::unique_ptr<FileWatcher>> make_file_watcher(FileWatcher::Delivery deliver) {
    return std::unique_ptr<FileWatcher>(std::make_unique<FsEventsWatcher>(std::move(deliver)));
}

}  // namespace strimlet
