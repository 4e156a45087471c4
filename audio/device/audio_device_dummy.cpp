/*
 * Pulls blocks at real-time pace and drops them: a periodic timer event wakes Tick, which turns
 * the clock time since lastTick_ into whole periods and requests one block for each. InitPlayout
 * has to come before StartPlayout, which starts the thread and then the timer. StopPlayout ends
 * both and clears the initialized state, so a restart needs InitPlayout again. The flag playing_
 * is written under lock_ and ends the pull loop when it turns false.
 */
#include "audio/device/audio_device_dummy.h"

#include "audio/playout_core.h"
#include "compat/clock/clock.h"

namespace simpleWren {

namespace {
constexpr int64_t kPeriod100ns = 100000;  // 10 ms
constexpr double kCounterFrequency = 1000.0;  // the engine clock's ticks per second
}

AudioDeviceDummy::AudioDeviceDummy()
    : lock_(CreateEngineLock()), timerEvent_(CreateEngineEvent()), spareEvent_(CreateEngineEvent()) {}

AudioDeviceDummy::~AudioDeviceDummy() {
    StopPlayout();
    Terminate();
}

int64_t AudioDeviceDummy::Now100ns() const {
    // At 10,000 units per millisecond, a clock reading of 25 ms becomes 250,000.
    return static_cast<int64_t>(static_cast<double>(compat::monotonic_ms()) * ticksPer100ns_);
}

int AudioDeviceDummy::Init() {
    initialized_ = true;
    return 0;
}

int AudioDeviceDummy::Terminate() {
    initialized_ = false;
    return 0;
}

int AudioDeviceDummy::GetDeviceName(uint16_t index, char name[kDeviceNameBytes], char id[kDeviceNameBytes]) {
    if (index != 0) return -1;
    if (name != nullptr) name[0] = '\0';
    if (id != nullptr) id[0] = '\0';
    return 0;
}

int AudioDeviceDummy::SelectDevice(uint16_t index) {
    // The choice is frozen once playout is initialized, until StopPlayout clears that state.
    if (playoutInitialized_ || index != 0) return -1;
    return 0;
}

int AudioDeviceDummy::SelectDefaultDevice(int) { return SelectDevice(0); }

int AudioDeviceDummy::ProbePlayout(bool* out) {
    if (out) *out = true;
    return 0;
}
int AudioDeviceDummy::SpeakerAvailable(bool* out) {
    if (out) *out = true;
    return 0;
}
int AudioDeviceDummy::VolumeAvailable(bool* out) {
    if (out) *out = false;
    return 0;
}
int AudioDeviceDummy::MuteAvailable(bool* out) {
    if (out) *out = false;
    return 0;
}
int AudioDeviceDummy::StereoAvailable(bool* out) {
    if (out) *out = false;
    return 0;
}
int AudioDeviceDummy::GetStereo(bool* out) {
    if (out) *out = false;
    return 0;
}
int AudioDeviceDummy::GetBufferMode(int* type, uint16_t* ms) {
    if (type) *type = 1;
    if (ms) *ms = 0;
    return 0;
}
int AudioDeviceDummy::GetPlayoutDelay(uint16_t* out) {
    if (out) *out = 0;
    return 0;
}

int AudioDeviceDummy::InitSpeaker() {
    ScopedEngineLock hold(*lock_);
    if (playing_) return -1;
    speakerInitialized_ = true;
    return 0;
}

int AudioDeviceDummy::InitPlayout() {
    ScopedEngineLock hold(*lock_);
    if (playing_) return -1;
    if (!playoutInitialized_) {
        // InitSpeaker takes lock_ again on this thread, so the engine lock has to be re-entrant.
        InitSpeaker();
        playoutInitialized_ = true;
    }
    return 0;
}

void AudioDeviceDummy::AttachCore(PlayoutCore* core) {
    core_.store(core, std::memory_order_release);
    if (core != nullptr) {
        core->SetSampleRate(48000);
        core->SetChannels(2);
    }
}

int AudioDeviceDummy::StartPlayout() {
    ScopedEngineLock hold(*lock_);
    if (!playoutInitialized_ || !timerEvent_) return -1;
    if (playing_) return 0;
    thread_ = CreateEngineThread(&AudioDeviceDummy::ThreadFunction, this, kPriorityTimeCritical,
                                 "webrtc_audio_module_play_thread");
    ticksPer100ns_ = 10'000'000.0 / kCounterFrequency;
    // Set before the thread runs, so that the first wake-up counts only the time since the start.
    lastTick_ = Now100ns();
    // The thread reads `playing_` under the lock, which this thread holds
    // until the start is complete.
    if (!thread_->Start(&threadId_)) {
        thread_->Terminate();
        thread_.reset();
        return -1;
    }
    if (!timerEvent_->StartTimer(true, 10)) {
        // The thread already runs and may need lock_ to finish its Tick, so the lock is released
        // before Stop.
        std::unique_ptr<EngineThread> thread = std::move(thread_);
        thread->SetNotAlive();
        hold.Release();
        thread->Stop();
        return -1;
    }
    playing_ = true;
    return 0;
}

int AudioDeviceDummy::StopPlayout() {
    ScopedEngineLock hold(*lock_);
    if (playoutInitialized_) {
        // Ownership leaves the member before the lock is opened, so a second StopPlayout entering
        // meanwhile finds no thread to stop.
        std::unique_ptr<EngineThread> thread = std::move(thread_);
        if (thread) {
            // Playing is cleared first so that a pull in progress ends the
            // thread's loop as soon as it comes back.
            playing_ = false;
            {
                ScopedEngineUnlock open(*lock_);
                thread->SetNotAlive();
                // Wakes a Tick that could otherwise sit in its wait for up to a second.
                if (timerEvent_) timerEvent_->Set();
                if (!thread->Stop()) thread->Terminate();
                thread.reset();
            }
        }
        if (timerEvent_) timerEvent_->StopTimer();
        playing_ = false;
        playoutInitialized_ = false;
    }
    return 0;
}

bool AudioDeviceDummy::ThreadFunction(void* context) { return static_cast<AudioDeviceDummy*>(context)->Tick(); }

bool AudioDeviceDummy::Tick() {
    const int waited = timerEvent_->Wait(1000);
    // True keeps the thread calling Tick; the time that passed is made up from the clock at the
    // next signal.
    if (waited == kEventTimeout) return true;
    if (waited != kEventSignaled) {
        timerEvent_->StartTimer(true, 10);
        return true;
    }
    ScopedEngineLock hold(*lock_);
    const int64_t now = Now100ns();
    // Only whole periods are taken: after 34 ms this gives 3 and lastTick_ moves on by 30 ms,
    // leaving 4 ms for the next wake-up, so rounding never adds up to drift.
    const int64_t periods = (now - lastTick_) / kPeriod100ns;
    lastTick_ += periods * kPeriod100ns;
    for (int64_t i = 0; i < periods && playing_; ++i) {
        {
            ScopedEngineUnlock open(*lock_);
            // The core is loaded anew for each block, so a change made by AttachCore takes effect
            // at the next one.
            if (PlayoutCore* core = core_.load(std::memory_order_acquire)) core->RequestPlayoutData(kBlockSamples);
        }
        if (!playing_) return false;
    }
    return true;
}

}  // namespace simpleWren
