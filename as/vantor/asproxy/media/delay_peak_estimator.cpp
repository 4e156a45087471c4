/*
 * Integrates the difference between arrival and media time into lag_ and derives the slowly
 * decaying peak_ from it. Each later call depends on the media and arrival times stored by the one
 * before.
 */
#include "as/vantor/asproxy/media/delay_peak_estimator.h"

#include <algorithm>

namespace Orrery {

int64_t DelayPeakEstimator::Update(uint32_t a, uint32_t b, uint32_t c) {
    if (b == 0) return peak_;
    const uint32_t since = c - last_arrival_;
    if (!started_ || since > 10000) {
        Reset();
        started_ = true;
        last_media_ = a;
        last_arrival_ = c;
        peak_time_ = c;
        return peak_;
    }
    const int64_t media = static_cast<int32_t>(a - last_media_);
    // At b = 90, a step of 3600 ticks arriving 50 ms later adds 255 x 50 - 256 x 3600 / 90 = 2510
    // to the lag.
    lag_ = std::max<int64_t>(0, lag_ + 255 * static_cast<int64_t>(since) - 256 * media / b);
    last_media_ = a;
    last_arrival_ = c;
    if (lag_ > peak_ || second_peak_ > peak_) {
        peak_ = std::max(lag_, second_peak_);
        peak_time_ = c;
        second_peak_ = 0;
        return peak_;
    }
    const uint32_t quiet = c - peak_time_;
    if (quiet > 15000) second_peak_ = std::max(second_peak_, lag_);
    if (quiet > 200000 && peak_ > kLongPeakFloor) peak_ = std::max(kLongPeakFloor, peak_ - static_cast<int64_t>(since));
    if (startup_ && peak_ > kInitialPeak) {
        peak_ = std::max(kInitialPeak, peak_ - 16 * static_cast<int64_t>(since));
        if (peak_ == kInitialPeak) startup_ = false;
    }
    return peak_;
}

}  // namespace Orrery
