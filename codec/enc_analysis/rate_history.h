// The video rate controller's time base and its two short histories: the
// arrival times of pictures (for the frame-rate estimate) and what the last
// pictures took against what the bit rate allowed over the same time (for the
// budget debt, the overshoot level and frame skipping).
//
// The clock is the process's millisecond tick (GetTickCount64, in
// microseconds) or,
// with the virtual clock on, a value that advances one configured frame
// interval per picture (and one more per skipped frame), so rate control runs
// the same on any machine and in tests.
//
// Threads: owned by one rate controller and called on the core's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ns_avc {

// The system's millisecond tick count (the process clock,
// compat::monotonic_ms, which tests may replace).
uint64_t GetTickCount64();

// Per-mille picture weights by top temporal layer (0..3) and window position (0..7).
extern const int32_t kRcWindowWeights[4][8];

class rvcCRateHistory {
public:
    static constexpr uint32_t kWindowLength = 8;

    void SetVirtualClock(bool on) { virtualClock_ = on; }
    bool virtual_clock() const { return virtualClock_; }
    int64_t virtual_clock_value() const { return virtualValue_; }

    // Microseconds: the virtual clock value, else GetTickCount64() x 1000.
    int64_t Clock() const;

    // Frames per second x 1024 from the arrival times, or 0 without an estimate.
    int32_t EstimateFrameRate();
    // Frames per second from a list of times (exponentially weighted mean
    // interval, weight 0.85 per step back), or 0.
    static double AverageRate(const int64_t* times, size_t count);
    // Drops the newest arrival time (a nearly empty static picture).
    void DropNewestFrameTime();
    const std::vector<int64_t>& frame_times() const { return frameTimes_; }

    // Appends a picture of `bits` at the current time with the bit rate in
    // force. What the pictures leaving the window took beyond what the bit
    // rate allowed them is carried on (see carried()), and so is what a
    // picture that opens an empty history (the first intra picture) took
    // beyond frameBits, one frame's share: it only starts the window.
    void RecordPicture(int32_t bits, uint32_t bitRate, uint32_t spanUs, int64_t frameBits);
    // The bits pictures that left the window (or opened it) took beyond what
    // the bit rate allowed them, less what later pictures that left it saved
    // (never below 0, never above one second of the bit rate): a burst is
    // paid back after it has left the window, not forgotten.
    int64_t carried() const { return carried_; }
    // Forgets the carried bits (a new bit rate starts afresh).
    void ClearCarried() { carried_ = 0; }
    size_t recorded() const { return times_.size(); }
    // The bits the recorded pictures took (the oldest counts only as a start
    // time) and the bits the bit rate allowed between them.
    void SumWindow(uint32_t* bits, uint32_t* drained) const;
    // The overshoot level 0..3 from a window sum (the caller adds the carried
    // bits): 0 up to 0.9 times the allowed bits, 1 at 1.0, 2 at 1.1, 3 from 1.2.
    static int32_t OvershootLevel(uint32_t bits, uint32_t drained);

    // A budget from the time since lastPictureUs: (elapsed x bitRate / 1e6 x k) >> 10;
    // 0 without a last time or when no time has passed.
    // The product with k is 32-bit unsigned (it wraps, as the shift is
    // unsigned).
    int32_t TimeBudget(int32_t k, int64_t lastPictureUs, uint32_t bitRate) const;
    // The low-complexity variant's envelope of a time budget b: with e the
    // share of a window position, perFrame x weight (per mille of W[T][p]) x
    // temporal period / 1000, the budget is e / 2 when b is below it, else
    // b limited to 4 x e / 3.
    static int32_t LowComplexityBudget(int32_t b, uint64_t perFrame, int32_t weight, int32_t temporalPeriod);

    // Frames to skip after a picture whose average QP is avgQp, and the
    // minimum-QP raise. frameRate in frames per second x 1024 (not 0).
    int32_t DecideSkip(uint8_t avgQp, bool enabled, uint32_t bitRate, uint32_t frameRate, uint8_t threshold,
                       bool highThreshold, int32_t* minQpRaise) const;

    // Advances the virtual clock by `frames` configured intervals (it stays 0
    // while the virtual clock is off).
    void AdvanceVirtualClock(int32_t configuredFrameRate, int32_t frames);

private:
    bool virtualClock_ = false;
    int64_t virtualValue_ = 0;
    std::vector<int64_t> frameTimes_;
    std::vector<int64_t> times_;
    std::vector<int32_t> sizes_;
    std::vector<uint32_t> rates_;
    int64_t carried_ = 0;
};

}  // namespace ns_avc
