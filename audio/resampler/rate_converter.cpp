#include "audio/resampler/rate_converter.h"

#include <cstring>

namespace simpleWren {

int RateConverter::Configure(int inRate, int outRate, int channels) {
    if (inRate == inRate_ && outRate == outRate_ && channels == channels_) return 0;
    if (inRate <= 0 || outRate <= 0 || (channels != 1 && channels != 2)) return -1;
    // The filter reads 32 samples around each point of a block: a block of
    // fewer than 33 input samples cannot be filtered.
    if (inRate / 100 <= kSincKernelSize || outRate / 100 <= 0) return -1;
    auto first = std::make_unique<PushResampler>(inRate / 100, outRate / 100);
    std::unique_ptr<PushResampler> second;
    if (channels == 2) second = std::make_unique<PushResampler>(inRate / 100, outRate / 100);
    if (!first->valid() || (second && !second->valid())) return -1;
    inRate_ = inRate;
    outRate_ = outRate;
    channels_ = channels;
    resampler_ = std::move(first);
    resampler2_ = std::move(second);
    if (channels == 2) {
        inLeft_.assign(static_cast<size_t>(inRate / 100), 0);
        inRight_.assign(static_cast<size_t>(inRate / 100), 0);
        outLeft_.assign(static_cast<size_t>(outRate / 100), 0);
        outRight_.assign(static_cast<size_t>(outRate / 100), 0);
    }
    return 0;
}

int RateConverter::Convert(const int16_t* in, int inCount, int16_t* out, int outCapacity) {
    if (channels_ == 0 || in == nullptr || out == nullptr) return -1;
    if (inCount != inRate_ * channels_ / 100 || outCapacity < outRate_ * channels_ / 100) return -1;
    if (inRate_ == outRate_) {
        std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(inCount));
        return inCount;
    }
    if (channels_ == 1) return resampler_->Resample(in, inCount, out);
    const int frames = inCount / 2;
    for (int i = 0; i < frames; ++i) {
        inLeft_[static_cast<size_t>(i)] = in[2 * i];
        inRight_[static_cast<size_t>(i)] = in[2 * i + 1];
    }
    const int produced = resampler_->Resample(inLeft_.data(), frames, outLeft_.data());
    resampler2_->Resample(inRight_.data(), frames, outRight_.data());
    for (int i = 0; i < produced; ++i) {
        out[2 * i] = outLeft_[static_cast<size_t>(i)];
        out[2 * i + 1] = outRight_[static_cast<size_t>(i)];
    }
    return produced * 2;
}

}  // namespace simpleWren
