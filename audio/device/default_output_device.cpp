#include "audio/device/audio_device_generic.h"
#include "audio/device/pulse/audio_device_pulse.h"
#include "audio/device/pulse/pulse_connection.h"

#include <memory>

namespace simpleWren {

// The platform's audible device: PulseAudio when a server can be reached;
// otherwise none, and a playback that asks for audible output fails to
// initialise.
std::unique_ptr<AudioDeviceGeneric> CreateDefaultOutputDevice() {
    if (!PulseServerReachable()) return nullptr;
    return std::make_unique<AudioDevicePulse>(false);
}

}  // namespace simpleWren
