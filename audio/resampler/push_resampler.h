// One channel of 16-bit samples resampled in fixed 10-ms blocks. Owned by a
// RateConverter; used by one thread at a time.
#pragma once

#include "audio/resampler/sinc_resampler.h"

#include <cstdint>
#include <memory>

namespace simpleWren {

class PushResampler final : public SincResamplerCallback {
public:
    // Input and output frames per block (rate / 100 each).
    PushResampler(int sourceFrames, int destinationFrames);
    ~PushResampler() override = default;

    bool valid() const { return sinc_ && sinc_->valid() && floatOut_; }
    int destinationFrames() const { return destinationFrames_; }

    // Takes `inFrames` (= the source block) samples and writes
    // destinationFrames() samples; returns that count.
    int Resample(const int16_t* in, int inFrames, int16_t* out);

    void Run(int frames, float* dst) override;

private:
    std::unique_ptr<SincResampler> sinc_;
    AlignedArray<float> floatOut_;
    const int16_t* source_ = nullptr;
    int destinationFrames_;
    bool firstPass_ = true;
    int sourceAvailable_ = 0;
};

}  // namespace simpleWren
