// The audio probe: is the default audio input device in use by any process right now?
#pragma once

#include <memory>

namespace strimlet {

class AudioProbe {
  public:
    virtual ~AudioProbe() = default;
    // Main thread, once per tick, only while meeting presence is on. Bounded wait; every
    // failure folds into false.
    virtual bool probe_audio_active() = 0;
};

}  // namespace strimlet
