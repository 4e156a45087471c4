// The waveOut device's pacing: how much sound is queued (estimated from the
// written count, the device's played position and its queued headers) and
// whether the next check writes a block, with a target of queued sound that
// grows after underruns and decays while playback is stable.
//
// Pure state, no locks: the device runs it under its device lock on its playout
// thread (Check) and on the caller's thread (OnInitPlayout, OnPrime, the
// buffer mode). Times are the engine clock's milliseconds, passed in.
#pragma once

#include <cstdint>
#include <string>

namespace simpleWren {

// What a playout check reads from and writes to.
class WaveQueueView {
public:
    // Samples the device has played; `written` is the current written count
    // (a device may derive its position from it).
    virtual uint32_t PlayedPosition(uint32_t written) = 0;
    // Blocks (10 ms each) still queued to the device.
    virtual int QueuedHeaders() = 0;
    // Pulls one block from the core and writes it (0, or -1).
    virtual int WriteBlock() = 0;
    // One formatted trace line of the check.
    virtual void Trace(const std::string& line) = 0;

protected:
    ~WaveQueueView() = default;
};

class WavePlayoutControl {
public:
    static constexpr int kHeaders = 200;
    static constexpr uint32_t kBlockSamples = 480;

    // Playout (re)initialised: the adaptive state starts over.
    void OnInitPlayout();
    // Three silent blocks were queued at the start of playing.
    void OnPrime();
    // A block was written (true) or its write failed: the written count and the
    // failure run. True when this failure is the one to report as fatal.
    bool OnWrite(bool ok);

    // One playout check at `now`; `playing` as the device sees it.
    void Check(WaveQueueView& view, bool playing, uint32_t now);
    // The queued-sound estimate in ms (also updates the drift and wrap state).
    uint32_t Estimate(WaveQueueView& view, bool playing, uint32_t now);

    void SetBufferMode(int type, uint16_t ms) {
        bufferType = type;
        if (type == 0) fixedBufferMs = ms;
    }
    uint16_t target() const { return bufferType == 1 ? playBufDelay : fixedBufferMs; }

    int32_t bufferType = 1;
    uint16_t waitTicks = 10;
    uint16_t playBufDelay = 80;
    uint16_t fixedBufferMs = 80;
    uint16_t minPlayBufDelay = 20;
    uint16_t maxMinBuffer = 65;
    int32_t underruns = 0;
    int32_t adjustAllowed = 1;
    int32_t blocksSinceAdjust = 0;
    uint32_t writtenSamples = 0;
    uint32_t lastWritten = 0;
    uint32_t lastPosition = 0;
    int32_t drift = 0;
    int32_t prevMs = 0;
    int32_t holdCounter = 0;
    uint32_t lastCheck = 0;
    int32_t soundCardErrors = 0;
    int32_t warnings = 0;
    int32_t writeFailures = 0;
    uint16_t playoutWarning = 0;
};

}  // namespace simpleWren
