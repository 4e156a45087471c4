// Volume and mute of the waveOut device: finds on every mixer the speaker
// line with its volume and mute controls (or those of its wave-out source),
// opens the mixer that belongs to the selected output, and reads and writes
// those controls. Held by the waveOut device; its operations run on the
// device's callers' threads and take `lock_`.
//
// The input side (the wave-in line with its microphone source: volume, mute
// and boost, and the multiplexer's selected source) works the same way;
// nothing in this system calls it.
#pragma once

#include "audio/device/wave/mixer_system.h"
#include "audio/device/wave/wave_out_system.h"
#include "audio/system/engine_lock.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace simpleWren {

class MixerManager {
public:
    struct SpeakerRecord {
        uint32_t lineId = 0;
        bool lineFound = false;
        uint32_t volumeId = 0;
        bool volumeFound = false;
        uint32_t muteId = 0;
        bool muteFound = false;
        uint32_t sourceVolumeId = 0;
        bool sourceVolumeFound = false;
        uint32_t sourceMuteId = 0;
        bool sourceMuteFound = false;
    };
    struct MicrophoneRecord {
        uint32_t lineId = 0;
        bool lineFound = false;
        uint32_t volumeId = 0;
        bool volumeFound = false;
        uint32_t muteId = 0;
        bool muteFound = false;
        uint32_t boostId = 0;
        bool boostFound = false;
    };
    using TraceSink = std::function<void(const std::string&)>;

    // Both systems are the caller's and outlive the manager.
    MixerManager(MixerSystem& mixers, WaveOutSystem& wave, TraceSink trace);
    ~MixerManager();

    int EnumerateSpeakers();
    int OpenSpeaker(int kind);
    int OpenSpeaker(uint16_t waveOutIndex);
    int CloseSpeaker();
    int Close();

    int SetSpeakerVolume(uint32_t volume);
    int GetSpeakerVolume(uint32_t* out);
    int GetMaxSpeakerVolume(uint32_t* out);
    int GetMinSpeakerVolume(uint32_t* out);
    int GetSpeakerVolumeStep(uint16_t* out);
    int SetSpeakerMute(bool on);
    int GetSpeakerMute(bool* out);

    bool VolumeAvailable();
    bool MuteAvailable();
    bool SpeakerOpen() const;
    const SpeakerRecord& Speaker(int mixer) const { return speakers_[mixer]; }

    // Input side: 0 when at least one mixer has a wave-in line, else -1.
    int EnumerateMicrophones();
    int OpenMicrophone(int kind);
    int OpenMicrophone(uint16_t waveInIndex);
    int CloseMicrophone();
    int SetMicrophoneVolume(uint32_t volume);
    int GetMicrophoneVolume(uint32_t* out);
    int GetMaxMicrophoneVolume(uint32_t* out);
    int GetMinMicrophoneVolume(uint32_t* out);
    int GetMicrophoneVolumeStep(uint16_t* out);
    int SetMicrophoneMute(bool on);
    int GetMicrophoneMute(bool* out);
    int SetMicrophoneBoost(bool on);
    int GetMicrophoneBoost(bool* out);
    // The line id of the source the wave-in line's multiplexer selects.
    int GetSelectedMicrophone(uint32_t* lineId);
    bool MicrophoneOpen() const;
    const MicrophoneRecord& Microphone(int mixer) const { return microphones_[mixer]; }

    // The diagnostic listing of every mixer, line and control (trace only).
    void DumpAll();

private:
    int OpenSpeakerOf(const WaveOutTarget& target);
    enum class VolumeBoundKind { kMinimum, kMaximum, kSteps };
    // One bound of a volume control of an open mixer (lock held by the caller).
    int VolumeBound(VolumeBoundKind kind, int mixer, bool found, uint32_t control, uint32_t* out);
    int SpeakerVolumeBound(VolumeBoundKind kind, uint32_t* out);
    int MicrophoneVolumeBound(VolumeBoundKind kind, uint32_t* out);
    int OpenMicrophoneOf(const WaveOutTarget& target);
    int CloseMicrophoneLocked();
    int SetMicrophoneValue(bool found, uint32_t control, uint32_t value);
    int GetMicrophoneValue(bool found, uint32_t control, uint32_t* value);

    MixerSystem& mixers_;
    WaveOutSystem& wave_;
    TraceSink trace_;
    std::unique_ptr<EngineLock> lock_;
    int outputMixer_ = -1;  // the open output mixer, -1 none
    std::array<SpeakerRecord, kMaxMixers> speakers_{};
    MixerLineInfo speakerLine_;
    int inputMixer_ = -1;  // the open input mixer, -1 none
    std::array<MicrophoneRecord, kMaxMixers> microphones_{};
    MixerLineInfo microphoneLine_;
};

}  // namespace simpleWren
