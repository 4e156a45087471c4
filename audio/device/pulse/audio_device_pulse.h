// The audible output device: a PulseAudio playback stream of 16-bit PCM fed
// by a render thread ("webrtc_core_audio_render_thread") that pulls one 10-ms
// block at a time from the playout core whenever the server asks for data.
//
// Threads: the facade's callers run the operations under `lock_`; the render
// thread takes `lock_` around its bookkeeping and releases it while the core
// produces a block; PulseAudio's main-loop thread runs the stream callbacks,
// which only signal `samplesReady_`. Calls into libpulse take the main-loop
// lock, which PulseAudio's thread holds only while it dispatches.
#pragma once

#include "audio/device/audio_device_generic.h"
#include "audio/device/pulse/pulse_connection.h"
#include "audio/system/engine_event.h"
#include "audio/system/engine_lock.h"
#include "audio/system/engine_thread.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace simpleWren {

class AudioDevicePulse final : public AudioDeviceGeneric {
public:
    explicit AudioDevicePulse(bool silentOutput = false);
    ~AudioDevicePulse() override;

    int Init() override;
    int Terminate() override;
    bool IsInitialized() const override { return initialized_.load(); }
    int16_t GetDeviceCount() override;
    int GetDeviceName(uint16_t index, char name[kDeviceNameBytes], char id[kDeviceNameBytes]) override;
    int SelectDefaultDevice(int kind) override;
    int SelectDevice(uint16_t index) override;
    int ProbePlayout(bool* out) override;
    int InitPlayout() override;
    bool IsPlayoutInitialized() const override { return playoutInitialized_.load(); }
    int StartPlayout() override;
    int StopPlayout() override;
    bool IsPlaying() const override { return playing_.load(); }
    int SpeakerAvailable(bool* out) override;
    int InitSpeaker() override;
    bool IsSpeakerInitialized() const override { return speakerInitialized_.load(); }
    int VolumeAvailable(bool* out) override;
    int SetSpeakerVolume(uint32_t volume) override;
    int GetSpeakerVolume(uint32_t* out) override;
    int GetMaxSpeakerVolume(uint32_t* out) override;
    int GetMinSpeakerVolume(uint32_t* out) override;
    int GetSpeakerVolumeStep(uint16_t* out) override;
    int MuteAvailable(bool* out) override;
    int SetMute(bool on) override;
    int GetMute(bool* out) override;
    int StereoAvailable(bool* out) override;
    int SetStereo(bool on) override;
    int GetStereo(bool* out) override;
    int SetBufferMode(int type, uint16_t ms) override;
    int GetBufferMode(int* type, uint16_t* ms) override;
    int GetPlayoutDelay(uint16_t* out) override;
    uint16_t GetPlayoutWarning() const override { return playoutWarning_.load(); }
    uint16_t GetPlayoutError() const override { return playoutError_.load(); }
    void ClearPlayoutWarning() override { playoutWarning_ = 0; }
    void ClearPlayoutError() override { playoutError_ = 0; }
    void AttachCore(PlayoutCore* core) override;

    // Steady-clock nanoseconds (the tick frequency is 10^9 per second) the
    // render thread spent pulling blocks from the core.
    uint64_t PullTicks();
    int sampleRate() const { return sampleRate_.load(); }
    int channelCount() const { return channels_.load(); }

private:
    static bool ThreadFunction(void* context);
    int RenderThread();
    bool SelectedSink(PulseSinkInfo* out);  // main-loop lock held
    void ReleaseStream();                   // main-loop lock taken inside
    void ApplyVolume();                     // main-loop lock held

    bool silentOutput_;
    PulseConnection pulse_;
    std::atomic<PlayoutCore*> core_{nullptr};
    std::unique_ptr<EngineLock> lock_;
    std::unique_ptr<EngineLock> volumeLock_;
    pa_stream* stream_ = nullptr;  // lock_ (and the main-loop lock for calls)
    std::unique_ptr<EngineEvent> samplesReady_;
    std::unique_ptr<EngineEvent> started_;
    std::unique_ptr<EngineEvent> shutdown_;
    std::unique_ptr<EngineThread> thread_;

    std::atomic<int> sampleRate_{0};
    std::atomic<int> channels_{2};
    int samplesPer10ms_ = 0;
    std::atomic<int> playoutDelayMs_{0};
    uint64_t framesWritten_ = 0;
    uint64_t pullTicks_ = 0;  // lock_
    uint16_t channelOrder_[2] = {2, 1};

    std::atomic<bool> initialized_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> playoutInitialized_{false};
    std::atomic<bool> speakerInitialized_{false};
    bool endpointSelected_ = false;
    bool useIndex_ = false;
    int defaultKind_ = kDefaultCommunicationDevice;
    uint16_t deviceIndex_ = 0;
    std::string sinkName_;  // the selected sink, lock_

    std::atomic<uint16_t> playoutWarning_{0};
    std::atomic<uint16_t> playoutError_{0};
    int bufferType_ = 1;
    uint16_t fixedBufferMs_ = 80;
    std::atomic<uint32_t> volume_{255};
};

// The system's shared-mode audio endpoint device, by the name the facade and
// its callers know it under; here it is the PulseAudio stream above.
using AudioDeviceWindowsCore = AudioDevicePulse;

}  // namespace simpleWren
