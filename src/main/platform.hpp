// The platform's adapters, chosen by the build: the core asks for them here and never names
// a platform header.
#pragma once

#include <memory>

#include "main/audio_probe.hpp"
#include "main/front_window_source.hpp"

namespace strimlet {

// Made once at start-up; the source keeps its own connection for the life of the process.
std::unique_ptr<FrontWindowSource> make_front_window_source();

// Made only when meeting presence is on, so the sound server is never touched otherwise.
std::unique_ptr<AudioProbe> make_audio_probe();

}  // namespace strimlet
