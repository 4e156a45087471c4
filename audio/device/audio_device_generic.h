// The output device the playback facade owns and drives. Every device has a
// device lock taken by these operations and a thread of its own that pulls
// 10-ms blocks from the attached playout core (with the device lock released
// while the core produces). The operations are called by the facade's callers
// (one at a time, under the facade's lock); the device thread is the device's.
// Results: 0 success, -1 failure; `out` parameters are written on success.
#pragma once

#include <cstdint>

namespace simpleWren {

class PlayoutCore;

inline constexpr int kDefaultCommunicationDevice = -1;
inline constexpr int kDefaultDevice = -2;
inline constexpr int kDeviceNameBytes = 128;

class AudioDeviceGeneric {
public:
    virtual int Init() = 0;
    virtual int Terminate() = 0;
    virtual bool IsInitialized() const = 0;
    virtual int16_t GetDeviceCount() = 0;
    virtual int GetDeviceName(uint16_t index, char name[kDeviceNameBytes], char id[kDeviceNameBytes]) = 0;
    virtual int SelectDefaultDevice(int kind) = 0;
    virtual int SelectDevice(uint16_t index) = 0;
    virtual int ProbePlayout(bool* out) = 0;
    virtual int InitPlayout() = 0;
    virtual bool IsPlayoutInitialized() const = 0;
    virtual int StartPlayout() = 0;
    virtual int StopPlayout() = 0;
    virtual bool IsPlaying() const = 0;
    virtual int SpeakerAvailable(bool* out) = 0;
    virtual int InitSpeaker() = 0;
    virtual bool IsSpeakerInitialized() const = 0;
    virtual int VolumeAvailable(bool* out) = 0;
    virtual int SetSpeakerVolume(uint32_t volume) = 0;
    virtual int GetSpeakerVolume(uint32_t* out) = 0;
    virtual int GetMaxSpeakerVolume(uint32_t* out) = 0;
    virtual int GetMinSpeakerVolume(uint32_t* out) = 0;
    virtual int GetSpeakerVolumeStep(uint16_t* out) = 0;
    virtual int MuteAvailable(bool* out) = 0;
    virtual int SetMute(bool on) = 0;
    virtual int GetMute(bool* out) = 0;
    virtual int StereoAvailable(bool* out) = 0;
    virtual int SetStereo(bool on) = 0;
    virtual int GetStereo(bool* out) = 0;
    virtual int SetBufferMode(int type, uint16_t ms) = 0;  // 0 fixed (ms kept), other adaptive
    virtual int GetBufferMode(int* type, uint16_t* ms) = 0;
    virtual int GetPlayoutDelay(uint16_t* out) = 0;
    virtual int ReservedQuery() { return 0; }
    virtual uint16_t GetPlayoutWarning() const = 0;
    virtual uint16_t GetPlayoutError() const = 0;
    virtual void ClearPlayoutWarning() = 0;
    virtual void ClearPlayoutError() = 0;
    virtual void AttachCore(PlayoutCore* core) = 0;
    virtual ~AudioDeviceGeneric() = default;

protected:
    // The probe of the devices that open a real stream: opens playout and
    // closes it again; `out` tells whether the opening worked. Returns 0.
    int ProbeByOpening(bool* out) {
        if (out) *out = false;
        const int result = InitPlayout();
        StopPlayout();
        if (out) *out = result != -1;
        return 0;
    }
};

}  // namespace simpleWren
