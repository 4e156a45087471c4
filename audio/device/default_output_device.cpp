#include "audio/device/audio_device_generic.h"
#include "audio/device/output_device_factory.h"
#include "audio/device/pulse/audio_device_pulse.h"
#include "audio/device/pulse/pulse_connection.h"
#include "audio/device/wave/audio_device_wave.h"

#include <atomic>
#include <memory>

namespace simpleWren {
namespace {
std::atomic<bool> g_pulseProbe{true};
}

void SetPulseProbeEnabled(bool enabled) { g_pulseProbe.store(enabled, std::memory_order_release); }

// The platform's audible device: PulseAudio (the system's audio service) when
// a server can be reached; otherwise the waveOut device on ALSA.
std::unique_ptr<AudioDeviceGeneric> CreateDefaultOutputDevice() {
    if (g_pulseProbe.load(std::memory_order_acquire) && PulseServerReachable())
        return std::make_unique<AudioDeviceWindowsCore>(false);
    return std::make_unique<AudioDeviceWindowsWave>(false);
}

}  // namespace simpleWren
