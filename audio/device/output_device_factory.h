// Where the facade gets its audible output device: the system's (PulseAudio)
// when a server is reachable, else the waveOut device on ALSA. Tests install a
// factory of their own, or turn the PulseAudio probe off.
// Set before playback objects are initialised; any thread.
#pragma once

#include "audio/device/audio_device_generic.h"

#include <memory>

namespace simpleWren {

using OutputDeviceFactory = std::unique_ptr<AudioDeviceGeneric> (*)();

// The device for a non-dummy playback; null when none can be made.
std::unique_ptr<AudioDeviceGeneric> CreateSystemOutputDevice();
// Null restores the system's.
void SetOutputDeviceFactory(OutputDeviceFactory factory);
// False: the system's device is the waveOut one even when PulseAudio answers.
void SetPulseProbeEnabled(bool enabled);

}  // namespace simpleWren
