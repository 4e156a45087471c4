// Converts 10-ms blocks of interleaved 16-bit samples (mono or stereo) from one
// rate to another. Owned by the playout core; Configure and Convert run under
// the core's store lock.
#pragma once

#include "audio/resampler/push_resampler.h"

#include <cstdint>
#include <memory>

namespace simpleWren {

class RateConverter {
public:
    RateConverter() = default;
    virtual ~RateConverter() = default;

    // 0 when set up (at once when nothing changes), -1 for a rate <= 0, a
    // channel count other than 1 or 2, or rates whose 10-ms blocks are too
    // small to filter (below 3300 Hz).
    int Configure(int inRate, int outRate, int channels);
    // `inCount` must be exactly 10 ms of input (inRate * channels / 100) and
    // `outCapacity` at least 10 ms of output; returns the samples written or -1.
    int Convert(const int16_t* in, int inCount, int16_t* out, int outCapacity);

    int inRate() const { return inRate_; }
    int outRate() const { return outRate_; }
    int channels() const { return channels_; }

private:
    std::unique_ptr<PushResampler> resampler_;
    int inRate_ = 0;
    int outRate_ = 0;
    int channels_ = 0;
};

}  // namespace simpleWren
