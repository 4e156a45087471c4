/*
 * Plays 48 kHz sound through an output stream: public calls choose the device and change state,
 * while one thread does the priming and writing. The calls build on each other: Init starts the
 * thread, a device selection fills target_, InitPlayout opens the stream from it, and StartPlayout
 * asks the thread to begin. From then on each timer wake runs Tick, where control_ decides when
 * WriteBlock pulls a block from the core and hands it to WriteSamples. The atomics playing_ and
 * startRequested_ are read without lock_ as a quick test, then tested again under it before a
 * block is written.
 */
#include "audio/device/wave/audio_device_wave.h"

#include "audio/device/wave/alsa_names.h"
#include "audio/playout_core.h"
#include "audio/simple_wren.h"
#include "audio/system/engine_trace.h"
#include "compat/clock/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace simpleWren {

namespace {
constexpr uint32_t kTimerMs = 2;
constexpr int kPrimeBlocks = 3;
// Trace drops new lines once this many are waiting, so repeated write errors cannot grow the list
// without limit between flushes.
constexpr size_t kMaxPendingTraces = 64;
// The count is a 16-bit signed value: devices past the first 0x7FFF are not listed.
constexpr int kMaxListedDevices = 0x7FFF;

// The line is passed as an argument, not as the format, so a percent sign in a device name or
// error text is printed as it stands.
void TraceLine(const std::string& line) { EngineTrace("%s", line.c_str()); }

void CopyName(char* dst, const std::string& text) {
    std::memset(dst, 0, kDeviceNameBytes);
    const std::string cut = CutUtf8(text, kDeviceNameBytes - 1);
    std::memcpy(dst, cut.c_str(), cut.size() + 1);  // with its terminator (the cut leaves room)
}
}  // namespace

AudioDeviceWindowsWave::AudioDeviceWindowsWave(bool silentOutput)
    : AudioDeviceWindowsWave(CreateAlsaWaveOutSystem(), CreateAlsaMixerSystem(), silentOutput) {}

// Both systems must be non-null, because mixer_ keeps references to them. The members are declared
// in an order that builds wave_ and mixerSystem_ before mixer_ and destroys them after it. block_
// has room for two channels, which also covers mono.
AudioDeviceWindowsWave::AudioDeviceWindowsWave(std::unique_ptr<WaveOutSystem> wave, std::unique_ptr<MixerSystem> mixers,
                                               bool silentOutput, std::unique_ptr<EngineEvent> timer)
    : wave_(std::move(wave)),
      mixerSystem_(std::move(mixers)),
      lock_(CreateEngineLock()),
      timerEvent_(timer ? std::move(timer) : CreateEngineEvent()),
      startEvent_(CreateEngineEvent()),
      mixer_(*mixerSystem_, *wave_, &TraceLine),
      block_(2 * WavePlayoutControl::kBlockSamples, 0),
      silentOutput_(silentOutput) {}

// The last flush comes after the thread has ended, so it also picks up lines queued after
// StopPlayout flushed, or when StopPlayout returned early.
AudioDeviceWindowsWave::~AudioDeviceWindowsWave() {
    StopPlayout();
    Terminate();
    FlushTraces();
}

int AudioDeviceWindowsWave::Init() {
    ScopedEngineLock hold(*lock_);
    if (initialized_) return 0;
    if (!timerEvent_ || !startEvent_) return -1;
    lastPlayTime_ = lastTickTime_ = compat::tick_count();
    playoutWarning_ = 0;
    mixer_.DumpAll();
    thread_ = CreateEngineThread(&AudioDeviceWindowsWave::ThreadFunction, this, kPriorityTimeCritical,
                                 "webrtc_audio_module_thread");
    if (!thread_->Start(&threadId_)) {
        thread_->Terminate();
        thread_.reset();
        return -1;
    }
    // This start is a trial: a timer that cannot run makes Init fail here, not later in
    // StartPlayout.
    if (!timerEvent_->StartTimer(true, kTimerMs)) {
        std::unique_ptr<EngineThread> thread = std::move(thread_);
        thread->SetNotAlive();
        // The thread may be waiting for lock_ inside Tick, so the lock is released before Stop.
        // Setting the event wakes the thread at once instead of after its one-second wait.
        ScopedEngineUnlock open(*lock_);
        timerEvent_->Set();
        thread->Stop();
        return -1;
    }
    // The timer runs while a start is pending or the device plays; an idle
    // thread sleeps on the event.
    timerEvent_->StopTimer();
    initialized_ = true;
    return 0;
}

int AudioDeviceWindowsWave::Terminate() {
    if (!initialized_) return 0;
    std::unique_ptr<EngineThread> thread;
    {
        ScopedEngineLock hold(*lock_);
        mixer_.Close();
        // The thread is taken out under the lock but stopped outside it, because Tick needs lock_
        // to finish its round.
        thread = std::move(thread_);
    }
    int result = 0;
    if (thread) {
        thread->SetNotAlive();
        timerEvent_->Set();
        if (!thread->Stop()) {
            thread->Terminate();
            result = -1;
        }
        thread.reset();
    }
    timerEvent_->StopTimer();
    ScopedEngineLock hold(*lock_);
    initialized_ = false;
    // After a new Init a device has to be selected again, or InitPlayout refuses.
    deviceSelected_ = false;
    return result;
}

int16_t AudioDeviceWindowsWave::GetDeviceCount() {
    ScopedEngineLock hold(*lock_);
    // The limit is applied before the cast: 40000 devices give 32767, where a bare cast would give
    // -25536.
    return static_cast<int16_t>(std::min(wave_->DeviceCount(), kMaxListedDevices));
}

int AudioDeviceWindowsWave::GetDeviceName(uint16_t index, char name[kDeviceNameBytes], char id[kDeviceNameBytes]) {
    ScopedEngineLock hold(*lock_);
    if (name == nullptr) return -1;
    // Both outputs are cleared first: a refused index leaves no stale name.
    std::memset(name, 0, kDeviceNameBytes);
    if (id != nullptr) std::memset(id, 0, kDeviceNameBytes);
    // One listing of the system's devices, not a count and then a name: the
    // name comes from the same listing that says the index exists (a device can
    // go between two listings), and ALSA's listing is not cheap (it evaluates
    // every PCM definition of its configuration, loading and unloading libraries).
    if (index >= kMaxListedDevices) return -1;
    std::string product, instance;
    if (!wave_->DeviceName(index, &product, &instance)) return -1;
    CopyName(name, product);
    // A device without an instance name uses its product name as its id, so the id is empty only
    // if both are.
    if (id != nullptr) CopyName(id, instance.empty() ? product : instance);
    return 0;
}

int AudioDeviceWindowsWave::SelectDevice(uint16_t index) {
    ScopedEngineLock hold(*lock_);
    // The stream was opened from target_, so the selection is frozen from InitPlayout until
    // StopPlayout.
    if (playoutInitialized_ || index >= wave_->DeviceCount()) return -1;
    target_.useIndex = true;
    target_.deviceIndex = index;
    deviceSelected_ = true;
    return 0;
}

int AudioDeviceWindowsWave::SelectDefaultDevice(int kind) {
    ScopedEngineLock hold(*lock_);
    if (playoutInitialized_) return -1;
    target_.useIndex = false;
    target_.defaultKind = kind;
    deviceSelected_ = true;
    return 0;
}

int AudioDeviceWindowsWave::InitSpeaker() {
    ScopedEngineLock hold(*lock_);
    if (playing_) return -1;
    if (mixer_.EnumerateSpeakers() == -1) return -1;
    // The argument's type picks the overload: a uint16_t is a device index and an int is a default
    // kind. The enumeration above must come first, since OpenSpeaker accepts only mixers it has
    // recorded.
    return target_.useIndex ? mixer_.OpenSpeaker(target_.deviceIndex) : mixer_.OpenSpeaker(target_.defaultKind);
}

int AudioDeviceWindowsWave::SpeakerAvailable(bool* out) {
    const bool available = InitSpeaker() == 0;
    // A successful probe leaves the speaker closed, so InitSpeaker is needed again before volume
    // or mute calls. VolumeAvailable and MuteAvailable work the same way.
    if (available) mixer_.CloseSpeaker();
    if (out) *out = available;
    return 0;
}

int AudioDeviceWindowsWave::VolumeAvailable(bool* out) {
    bool available = false;
    if (InitSpeaker() == 0) {
        available = mixer_.VolumeAvailable();
        mixer_.CloseSpeaker();
    }
    if (out) *out = available;
    return 0;
}

int AudioDeviceWindowsWave::MuteAvailable(bool* out) {
    bool available = false;
    if (InitSpeaker() == 0) {
        available = mixer_.MuteAvailable();
        mixer_.CloseSpeaker();
    }
    if (out) *out = available;
    return 0;
}

int AudioDeviceWindowsWave::StereoAvailable(bool* out) {
    if (out) *out = true;
    return 0;
}

int AudioDeviceWindowsWave::SetStereo(bool on) {
    ScopedEngineLock hold(*lock_);
    // Takes effect at the next InitPlayout, where both the stream and the core get this channel
    // count; an open stream keeps its own.
    playoutChannels_ = on ? 2 : 1;
    return 0;
}

int AudioDeviceWindowsWave::GetStereo(bool* out) {
    ScopedEngineLock hold(*lock_);
    if (out) *out = playoutChannels_ == 2;
    return 0;
}

int AudioDeviceWindowsWave::SetBufferMode(int type, uint16_t ms) {
    ScopedEngineLock hold(*lock_);
    control_.SetBufferMode(type, ms);
    return 0;
}

int AudioDeviceWindowsWave::GetBufferMode(int* type, uint16_t* ms) {
    ScopedEngineLock hold(*lock_);
    if (type) *type = control_.bufferType;
    // Type 1 reports the delay the control currently aims for; other types report the fixed size.
    if (ms) *ms = control_.bufferType == 1 ? control_.playBufDelay : control_.fixedBufferMs;
    return 0;
}

int AudioDeviceWindowsWave::GetPlayoutDelay(uint16_t* out) {
    if (out) *out = reportedDelay_.load();
    return 0;
}

int AudioDeviceWindowsWave::ProbePlayout(bool* out) { return ProbeByOpening(out); }

void AudioDeviceWindowsWave::AttachCore(PlayoutCore* core) {
    ScopedEngineLock hold(*lock_);
    // The release store pairs with the acquire loads on the playout thread. The core is not owned,
    // and WriteBlock calls it with lock_ released, so holding lock_ does not keep it alive during
    // a pull.
    core_.store(core, std::memory_order_release);
    if (core != nullptr) {
        core->SetSampleRate(48000);
        core->SetChannels(2);
    }
}

int AudioDeviceWindowsWave::SetWaveVolume(uint16_t, uint16_t) {
    TraceLine("Error details: the output stream has no volume control of its own");
    return -1;
}

int AudioDeviceWindowsWave::GetWaveVolume(uint16_t*, uint16_t*) { return -1; }

// Every output device's support flags, named.
void AudioDeviceWindowsWave::TraceSupportFlags() {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {{0x1, "(PITCH)"}, {0x2, "(PLAYBACKRATE)"}, {0x4, "(VOLUME)"},
                  {0x8, "(LRVOLUME)"}, {0x10, "(SYNC)"}, {0x20, "(SAMPLEACCURATE)"}};
    const int count = wave_->DeviceCount();
    // The upper limit keeps the cast to uint16_t exact. Flags of 0x2c, for example, are 0x4, 0x8
    // and 0x20 and give "(VOLUME)(LRVOLUME)(SAMPLEACCURATE)".
    for (int index = 0; index < count && index <= 0xFFFF; ++index) {
        const uint32_t flags = wave_->SupportFlags(static_cast<uint16_t>(index));
        char head[48];
        std::snprintf(head, sizeof head, "support flags        : 0x%x ", flags);
        std::string line = head;
        for (const auto& n : kNames)
            if (flags & n.bit) line += n.name;
        TraceLine(line);
    }
}

int AudioDeviceWindowsWave::InitPlayout() {
    ScopedEngineLock hold(*lock_);
    if (playing_ || !deviceSelected_) return -1;
    if (playoutInitialized_) return 0;
    // The result is ignored on purpose of control flow: sound can play on an output whose mixer
    // cannot be opened, just without volume and mute.
    InitSpeaker();
    TraceSupportFlags();
    // An old stream goes before the new one is opened; assignment alone would have both exist for
    // a moment.
    stream_.reset();
    std::string error;
    stream_ = wave_->Open(target_, playoutChannels_, &error);
    if (!stream_) {
        TraceLine("Error details: " + error);
        return -1;
    }
    // The core produces blocks in the stream's format.
    if (PlayoutCore* core = core_.load(std::memory_order_acquire)) {
        core->SetSampleRate(48000);
        core->SetChannels(playoutChannels_);
    }
    playoutInitialized_ = true;
    writeIndex_ = 0;
    reportedDelay_ = 0;
    control_.OnInitPlayout();
    return 0;
}

int AudioDeviceWindowsWave::StartPlayout() {
    {
        ScopedEngineLock hold(*lock_);
        if (!playoutInitialized_) return -1;
        if (playing_) return 0;
        // Set before the timer starts, so the first wake already finds the request. The lock is
        // then released, because Prime needs it while this call waits.
        startRequested_ = true;
        if (!timerEvent_->StartTimer(true, kTimerMs)) {
            startRequested_ = false;
            return -1;
        }
    }
    if (startEvent_->Wait(10000) != kEventSignaled) {
        startRequested_ = false;
        // Giving up closes the stream too, so a new attempt has to begin with InitPlayout.
        StopPlayout();
        return -1;
    }
    return playing_ ? 0 : -1;
}

int AudioDeviceWindowsWave::StopPlayout() {
    {
        ScopedEngineLock hold(*lock_);
        if (!playoutInitialized_) return 0;
        if (!stream_) return -1;
        playing_ = false;
        playoutInitialized_ = false;
        startRequested_ = false;
        reportedDelay_ = 0;
        timerEvent_->StopTimer();
        // LastError belongs to the stream, so it is read before the stream is destroyed. The line
        // is queued here and printed after the lock is released.
        if (stream_->Reset() != 0) traces_.push_back("Error details: " + stream_->LastError());
        stream_.reset();
    }
    FlushTraces();
    return 0;
}

bool AudioDeviceWindowsWave::Prime(uint32_t now) {
    ScopedEngineLock hold(*lock_);
    // Tested again under the lock, as StartPlayout may have withdrawn the request or StopPlayout
    // closed the stream since Tick looked.
    if (!startRequested_ || !stream_) return false;
    std::fill(block_.begin(), block_.end(), 0);
    // Three 10-ms blocks put 30 ms of silence ahead of the first real block. A failed write does
    // not stop the start.
    for (int i = 0; i < kPrimeBlocks; ++i) WriteSamples(block_.data(), nullptr);
    playoutWarning_ = 0;
    playoutError_ = 0;
    pullTicks_ = 0;
    control_.OnPrime();
    startRequested_ = false;
    // Both clocks restart here, so the idle time before the start counts neither as a timer fault
    // nor as time since the last check.
    lastTickTime_ = lastPlayTime_ = now;
    playing_ = true;
    return true;
}

// The caller holds lock_. control_ hears of each attempted write and decides whether a failure is
// worth reporting; the report itself waits in pendingDeviceError_ for ReportDeviceError.
int AudioDeviceWindowsWave::WriteSamples(const int16_t* pcm, bool* fatal) {
    if (!stream_) return -1;
    if (!playoutInitialized_) return 0;
    const bool ok = stream_->Write(pcm, WavePlayoutControl::kBlockSamples) == 0;
    const bool report = control_.OnWrite(ok);
    if (ok) {
        writeIndex_ = static_cast<uint16_t>((writeIndex_ + 1) % WavePlayoutControl::kHeaders);
        return 0;
    }
    Trace("Error details: " + stream_->LastError());
    if (report) {
        // Reported by the thread once the device lock is released.
        pendingDeviceError_ = true;
        if (fatal != nullptr) *fatal = true;
    }
    return -1;
}

uint32_t AudioDeviceWindowsWave::PlayedPosition(uint32_t written) {
    // The stream can be gone in the middle of a check, since WriteBlock releases lock_ and
    // StopPlayout may run then; the position is then 0, as is the queue length.
    return stream_ ? stream_->PlayedPosition(written) : 0;
}

int AudioDeviceWindowsWave::QueuedHeaders() { return stream_ ? stream_->QueuedBlocks() : 0; }

int AudioDeviceWindowsWave::WriteBlock() {
    std::chrono::steady_clock::duration pull{};
    {
        // lock_ must be held just once here, or this would not really release it. block_ can be
        // filled without the lock because only the playout thread uses it.
        ScopedEngineUnlock open(*lock_);
        const auto start = std::chrono::steady_clock::now();
        PlayoutCore* core = core_.load(std::memory_order_acquire);
        // The core is asked to produce even when output is silent, so its processing keeps pace;
        // only fetching the result is skipped.
        if (core != nullptr) core->RequestPlayoutData(static_cast<int>(WavePlayoutControl::kBlockSamples));
        if (silentOutput_ || core == nullptr || core->GetPlayoutData(block_.data()) < 0)
            std::fill(block_.begin(), block_.end(), 0);
        pull = std::chrono::steady_clock::now() - start;
    }
    // Time spent pulling from the core since the last start (lock_ held again).
    pullTicks_ += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(pull).count());
    // StopPlayout may have closed the stream during the pull, in which case the block is dropped.
    if (!stream_) return -1;
    return WriteSamples(block_.data(), nullptr);
}

void AudioDeviceWindowsWave::Trace(const std::string& line) {
    if (traces_.size() < kMaxPendingTraces) traces_.push_back(line);
}

std::vector<std::string> AudioDeviceWindowsWave::TakeTraces() {
    ScopedEngineLock hold(*lock_);
    std::vector<std::string> lines;
    lines.swap(traces_);
    return lines;
}

void AudioDeviceWindowsWave::FlushTraces() {
    for (const std::string& line : TakeTraces()) TraceLine(line);
}

void AudioDeviceWindowsWave::ReportDeviceError() {
    bool report = false;
    {
        ScopedEngineLock hold(*lock_);
        report = pendingDeviceError_;
        // Cleared in the same locked section that reads it, so one failure is reported once. The
        // sink is called without lock_, and a slow sink does not hold up other callers.
        pendingDeviceError_ = false;
        if (report) playoutError_ = 1;
    }
    if (!report) return;
    PlayoutCore* core = core_.load(std::memory_order_acquire);
    if (core != nullptr && core->sink() != nullptr) core->sink()->OnDeviceError(1);
    playoutError_ = 0;
}

void AudioDeviceWindowsWave::TimerCheck(uint32_t now) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFFE to 3 gives 5.
    const uint32_t gap = now - lastTickTime_;
    lastTickTime_ = now;
    if (gap > 7) {
        ++timerFaults_;
        // The sixth late wake in a row restarts the timer. The count then drops to -20, so the
        // second restart needs 26 more late wakes, and no third follows until a wake arrives on
        // time.
        if (timerFaults_ > 5 && timerRestarts_ < 2) {
            timerEvent_->StartTimer(true, kTimerMs);
            ++timerRestarts_;
            timerFaults_ = -20;
        }
    } else {
        timerFaults_ = 0;
        timerRestarts_ = 0;
    }
}

bool AudioDeviceWindowsWave::ThreadFunction(void* context) {
    return static_cast<AudioDeviceWindowsWave*>(context)->Tick();
}

bool AudioDeviceWindowsWave::Tick() {
    const int waited = timerEvent_->Wait(1000);
    if (waited == kEventTimeout) return true;
    if (waited != kEventSignaled) {
        ScopedEngineLock hold(*lock_);
        // The wait itself failed, so the timer is started again, but only if a start or playback
        // depends on it.
        if (playing_ || startRequested_) timerEvent_->StartTimer(true, kTimerMs);
        return true;
    }
    const uint32_t now = compat::tick_count();
    if (startRequested_ && Prime(now)) startEvent_->Set();
    if (playing_) {
        const uint32_t elapsed = now - lastPlayTime_;
        {
            ScopedEngineLock hold(*lock_);
            if (playing_) TimerCheck(now);
            if (elapsed >= control_.waitTicks) {
                if (playing_) control_.Check(*this, playing_, now);
                lastPlayTime_ = now;
            }
            // elapsed keeps its old value although lastPlayTime_ has moved, so a late wake checks
            // twice. With waitTicks at 10, 11 ticks give one check and 14 give two. playing_ is
            // tested again because the first check may have released the lock.
            if (playing_ && elapsed > 12) control_.Check(*this, playing_, now);
            if (control_.playoutWarning != 0) {
                playoutWarning_ = control_.playoutWarning;
                // Cleared once handed over; otherwise the next tick would bring back a warning the
                // caller had just cleared.
                control_.playoutWarning = 0;
            }
        }
        ReportDeviceError();
    }
    return true;
}

uint64_t AudioDeviceWindowsWave::PullTicks() {
    ScopedEngineLock hold(*lock_);
    return pullTicks_;
}

WavePlayoutControl AudioDeviceWindowsWave::ControlForTest() {
    ScopedEngineLock hold(*lock_);
    return control_;
}

}  // namespace simpleWren
