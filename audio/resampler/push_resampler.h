// One or two channels of 16-bit samples resampled in fixed 10-ms blocks (two
// channels in one filter pass). Owned by a RateConverter; used by one thread
// at a time.
#pragma once

#include "audio/resampler/sinc_resampler.h"

#include <cstdint>
#include <memory>

namespace simpleWren {

class PushResampler final : public SincResamplerCallback {
public:
    // Input and output frames per block (rate / 100 each); `channels` 1 or 2.
    PushResampler(int sourceFrames, int destinationFrames, int channels = 1);
    ~PushResampler() override = default;

    bool valid() const { return sinc_ && sinc_->valid() && floatOut_; }
    int destinationFrames() const { return destinationFrames_; }

    // Takes `inFrames` (= the source block) frames, the channels interleaved,
    // and writes destinationFrames() frames likewise; returns that count.
    int Resample(const int16_t* in, int inFrames, int16_t* out);

    void Run(int frames, float* const* dst) override;

private:
    std::unique_ptr<SincResampler> sinc_;
    AlignedArray<float> floatOut_;
    const int16_t* source_ = nullptr;
    int destinationFrames_;
    int channels_;
    bool firstPass_ = true;
    int sourceAvailable_ = 0;
};

}  // namespace simpleWren
