/*
 * Sets up a resampler for a pair of rates and runs interleaved 10-ms blocks through it. Convert
 * relies on the rates and channel count stored by the last successful Configure, and fails before
 * there is one.
 */
#include "audio/resampler/rate_converter.h"

#include <cstring>

namespace simpleWren {

int RateConverter::Configure(int inRate, int outRate, int channels) {
    if (inRate == inRate_ && outRate == outRate_ && channels == channels_) return 0;
    if (inRate <= 0 || outRate <= 0 || (channels != 1 && channels != 2)) return -1;
    // The filter reads 32 samples around each point of a block: a block of
    // fewer than 33 input samples cannot be filtered.
    if (inRate / 100 <= kSincKernelSize || outRate / 100 <= 0) return -1;
    // Built and checked before any member changes, so a failed setup leaves the former rates and
    // resampler in use.
    auto resampler = std::make_unique<PushResampler>(inRate / 100, outRate / 100, channels);
    if (!resampler->valid()) return -1;
    inRate_ = inRate;
    outRate_ = outRate;
    channels_ = channels;
    resampler_ = std::move(resampler);
    return 0;
}

int RateConverter::Convert(const int16_t* in, int inCount, int16_t* out, int outCapacity) {
    if (channels_ == 0 || in == nullptr || out == nullptr) return -1;
    // Counts are samples over all channels: 48000 Hz stereo needs 48000 * 2 / 100 = 960 in, which
    // Resample takes as 480 frames.
    if (inCount != inRate_ * channels_ / 100 || outCapacity < outRate_ * channels_ / 100) return -1;
    if (inRate_ == outRate_) {
        std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(inCount));
        return inCount;
    }
    return resampler_->Resample(in, inCount / channels_, out) * channels_;
}

}  // namespace simpleWren
