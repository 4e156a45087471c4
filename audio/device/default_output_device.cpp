#include "audio/device/audio_device_generic.h"

#include <memory>

namespace simpleWren {

// No audible back-end is built yet: a playback that asks for one fails to
// initialise.
std::unique_ptr<AudioDeviceGeneric> CreateDefaultOutputDevice() { return nullptr; }

}  // namespace simpleWren
