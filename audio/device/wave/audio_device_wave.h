// The waveOut output device: 48 kHz 16-bit PCM written one 10-ms block at a
// time to a waveOut stream (ALSA, wave_out_system.h) by a playout thread
// ("webrtc_audio_module_thread") woken every 2 ms. The stream gives no event
// when it drains, so the thread estimates how much sound is queued and keeps
// it near an adaptive target (wave_playout_control.h). Volume and mute go
// through the mixer manager.
//
// Threads: the facade's callers run the operations under `lock_`; the playout
// thread takes `lock_` for priming and for each playout check and releases it
// while the core produces a block. Fatal write failures reach the core's sink
// (OnDeviceError(1)) from the playout thread, after `lock_` is released.
#pragma once

#include "audio/device/audio_device_generic.h"
#include "audio/device/wave/mixer_manager.h"
#include "audio/device/wave/mixer_system.h"
#include "audio/device/wave/wave_out_system.h"
#include "audio/device/wave/wave_playout_control.h"
#include "audio/system/engine_event.h"
#include "audio/system/engine_lock.h"
#include "audio/system/engine_thread.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace simpleWren {

class AudioDeviceWindowsWave final : public AudioDeviceGeneric, private WaveQueueView {
public:
    // On ALSA.
    explicit AudioDeviceWindowsWave(bool silentOutput = false);
    // On the given systems (tests); `timer` replaces the 2-ms timer event the
    // playout thread waits on (null: a real one).
    AudioDeviceWindowsWave(std::unique_ptr<WaveOutSystem> wave, std::unique_ptr<MixerSystem> mixers,
                           bool silentOutput, std::unique_ptr<EngineEvent> timer = nullptr);
    ~AudioDeviceWindowsWave() override;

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
    bool IsSpeakerInitialized() const override { return mixer_.SpeakerOpen(); }
    int VolumeAvailable(bool* out) override;
    int SetSpeakerVolume(uint32_t volume) override { return mixer_.SetSpeakerVolume(volume); }
    int GetSpeakerVolume(uint32_t* out) override { return mixer_.GetSpeakerVolume(out); }
    int GetMaxSpeakerVolume(uint32_t* out) override { return mixer_.GetMaxSpeakerVolume(out); }
    int GetMinSpeakerVolume(uint32_t* out) override { return mixer_.GetMinSpeakerVolume(out); }
    int GetSpeakerVolumeStep(uint16_t* out) override { return mixer_.GetSpeakerVolumeStep(out); }
    int MuteAvailable(bool* out) override;
    int SetMute(bool on) override { return mixer_.SetSpeakerMute(on); }
    int GetMute(bool* out) override { return mixer_.GetSpeakerMute(out); }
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
    // The waveOut stream's own volume (left in the low 16 bits). ALSA streams
    // have none: both answer -1 (volume goes through the mixer).
    int SetWaveVolume(uint16_t left, uint16_t right);
    int GetWaveVolume(uint16_t* left, uint16_t* right);

    // Steady-clock nanoseconds (the tick frequency is 10^9 per second) the
    // playout thread spent pulling blocks from the core since playing started.
    uint64_t PullTicks();

    // The adaptive state, read under the lock (tests).
    WavePlayoutControl ControlForTest();
    // Trace lines the playout thread formatted since the last call.
    std::vector<std::string> TakeTraces();

private:
    static bool ThreadFunction(void* context);
    bool Tick();
    void TimerCheck(uint32_t now);
    // Queues three silent blocks and starts playing when a start is requested.
    bool Prime(uint32_t now);
    int WriteSamples(const int16_t* pcm, bool* fatal);
    void ReportDeviceError();
    void FlushTraces();
    // Traces the support flags of every output device (InitPlayout, under lock_).
    void TraceSupportFlags();

    // WaveQueueView, called by the control under lock_ on the playout thread.
    uint32_t PlayedPosition(uint32_t written) override;
    int QueuedHeaders() override;
    int WriteBlock() override;
    void Trace(const std::string& line) override;

    std::unique_ptr<WaveOutSystem> wave_;
    std::unique_ptr<MixerSystem> mixerSystem_;
    std::atomic<PlayoutCore*> core_{nullptr};
    std::unique_ptr<EngineLock> lock_;
    std::unique_ptr<EngineEvent> timerEvent_;
    std::unique_ptr<EngineEvent> startEvent_;
    std::unique_ptr<EngineThread> thread_;
    uint32_t threadId_ = 0;
    MixerManager mixer_;

    // Device selection (lock_).
    WaveOutTarget target_;
    bool deviceSelected_ = false;
    std::unique_ptr<WaveOutStream> stream_;  // lock_
    uint8_t playoutChannels_ = 2;            // lock_
    std::vector<int16_t> block_;             // the block being written (playout thread)
    uint16_t writeIndex_ = 0;                // lock_
    uint64_t pullTicks_ = 0;                 // lock_
    // The delay GetPlayoutDelay reports: a waveOut stream tells none, so it
    // stays 0 (set again by InitPlayout and StopPlayout).
    std::atomic<uint16_t> reportedDelay_{0};

    WavePlayoutControl control_;  // lock_
    std::atomic<bool> initialized_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> playoutInitialized_{false};
    std::atomic<bool> startRequested_{false};
    uint32_t lastPlayTime_ = 0;  // playout thread
    uint32_t lastTickTime_ = 0;  // playout thread
    int32_t timerFaults_ = 0;    // playout thread
    int32_t timerRestarts_ = 0;  // playout thread
    bool pendingDeviceError_ = false;  // lock_: reported once the lock is released
    std::atomic<uint16_t> playoutWarning_{0};
    std::atomic<uint16_t> playoutError_{0};
    bool silentOutput_;
    std::vector<std::string> traces_;  // lock_
};

}  // namespace simpleWren
