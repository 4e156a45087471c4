// The delay-peak estimator of the pacing set: from the media time and the
// arrival time of each packet it accumulates how far arrivals fall behind the
// media clock and keeps a slowly falling peak of that lag, in 1/256 ms.
// The receive channel does not run it. Not locked: the owner guards it.
//
// Per call (media time a in ticks, rate b in ticks per millisecond, arrival
// time c in milliseconds):
// - the first call, and a call more than 10000 ms after the previous one,
//   restart the estimator (peak 51200, in start-up) and only record a and c;
// - lag += 255 x (c - last arrival) - 256 x (a - last media time) / b, the
//   media difference signed, the division truncating; never below 0;
// - when the lag or the second peak exceeds the peak, the peak becomes the
//   larger of them, its time is now and the second peak is cleared;
//   otherwise, more than 15000 ms after the peak the second peak follows the
//   largest lag seen; more than 200000 ms after it a peak above 128000 falls
//   by 1 per millisecond (not below 128000); in start-up a peak above 51200
//   falls by 16 per millisecond (not below 51200), and start-up ends when it
//   reaches 51200.
// A rate of 0 changes nothing.
#pragma once

#include <cstdint>

namespace Orrery {

class DelayPeakEstimator {
public:
    static constexpr int64_t kInitialPeak = 51200;
    static constexpr int64_t kLongPeakFloor = 128000;

    void Reset() { *this = DelayPeakEstimator{}; }
    // Answers the peak after the call.
    int64_t Update(uint32_t media_time, uint32_t rate, uint32_t arrival);

    int64_t peak() const { return peak_; }
    int64_t lag() const { return lag_; }
    int64_t second_peak() const { return second_peak_; }
    bool in_startup() const { return startup_; }

private:
    bool started_ = false;
    uint32_t last_media_ = 0;
    uint32_t last_arrival_ = 0;
    int64_t lag_ = 0;
    int64_t peak_ = kInitialPeak;
    uint32_t peak_time_ = 0;
    int64_t second_peak_ = 0;
    bool startup_ = true;
};

}  // namespace Orrery
