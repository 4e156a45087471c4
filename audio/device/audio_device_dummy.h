// The output device that plays nothing: a thread woken by a 10-ms timer asks
// the playout core for one 480-sample block (48 kHz stereo) per 10 ms elapsed
// on the engine's clock (compat's injectable clock), making up missed periods
// in one wake-up. Operations: the facade's callers, under `lock_`; the pull
// thread ("webrtc_audio_module_play_thread") pulls with `lock_` released.
#pragma once

#include "audio/device/audio_device_generic.h"
#include "audio/system/engine_event.h"
#include "audio/system/engine_lock.h"
#include "audio/system/engine_thread.h"

#include <atomic>
#include <memory>

namespace simpleWren {

class AudioDeviceDummy final : public AudioDeviceGeneric {
public:
    static constexpr int kBlockSamples = 480;

    AudioDeviceDummy();
    ~AudioDeviceDummy() override;

    int Init() override;
    int Terminate() override;
    bool IsInitialized() const override { return initialized_.load(); }
    int16_t GetDeviceCount() override { return 1; }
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
    int SetSpeakerVolume(uint32_t) override { return 0; }
    int GetSpeakerVolume(uint32_t*) override { return 0; }
    int GetMaxSpeakerVolume(uint32_t*) override { return 0; }
    int GetMinSpeakerVolume(uint32_t*) override { return 0; }
    int GetSpeakerVolumeStep(uint16_t*) override { return 0; }
    int MuteAvailable(bool* out) override;
    int SetMute(bool) override { return 0; }
    int GetMute(bool*) override { return 0; }
    int StereoAvailable(bool* out) override;
    int SetStereo(bool on) override { return on ? -1 : 0; }
    int GetStereo(bool* out) override;
    int SetBufferMode(int, uint16_t) override { return 0; }
    int GetBufferMode(int* type, uint16_t* ms) override;
    int GetPlayoutDelay(uint16_t* out) override;
    uint16_t GetPlayoutWarning() const override { return 0; }
    uint16_t GetPlayoutError() const override { return 0; }
    void ClearPlayoutWarning() override {}
    void ClearPlayoutError() override {}
    void AttachCore(PlayoutCore* core) override;
    // The dummy device's own extra operation; nothing calls it.
    int Extra() { return 1; }

private:
    static bool ThreadFunction(void* context);
    bool Tick();
    // The engine clock's counter in 100-ns units.
    int64_t Now100ns() const;

    std::atomic<PlayoutCore*> core_{nullptr};
    std::unique_ptr<EngineLock> lock_;
    std::unique_ptr<EngineEvent> timerEvent_;
    std::unique_ptr<EngineEvent> spareEvent_;
    int64_t lastTick_ = 0;  // lock_
    // 100-ns units per tick of the counter (the engine clock counts
    // milliseconds: 10,000), computed by StartPlayout.
    double ticksPer100ns_ = 10000.0;  // lock_
    std::unique_ptr<EngineThread> thread_;
    uint32_t threadId_ = 0;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> playoutInitialized_{false};
    std::atomic<bool> speakerInitialized_{false};
};

}  // namespace simpleWren
