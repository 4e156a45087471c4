#include "audio/resampler/push_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace simpleWren {
namespace {

// Clamps, then rounds half away from zero; branch-free, so that the loop over
// a block vectorises.
int16_t FloatToS16(float v) {
    v = std::min(std::max(v, -32768.0f), 32767.0f);
    return static_cast<int16_t>(static_cast<int>(v + std::copysign(0.5f, v)));
}

}  // namespace

PushResampler::PushResampler(int sourceFrames, int destinationFrames, int channels)
    : sinc_(std::make_unique<SincResampler>(static_cast<double>(sourceFrames) / destinationFrames, sourceFrames,
                                            channels, this)),
      floatOut_(MakeAlignedArray<float>(static_cast<size_t>(destinationFrames) * (channels == 2 ? 2u : 1u))),
      destinationFrames_(destinationFrames),
      channels_(channels == 2 ? 2 : 1) {}

int PushResampler::Resample(const int16_t* in, int inFrames, int16_t* out) {
    source_ = in;
    sourceAvailable_ = inFrames;
    if (firstPass_) {
        // Primes the filter with a block of silence, whose output is dropped,
        // so that every later call consumes exactly one block of input.
        sinc_->Resample(sinc_->ChunkSize(), floatOut_.get());
    }
    sinc_->Resample(destinationFrames_, floatOut_.get());
    const int samples = destinationFrames_ * channels_;
    const float* floats = floatOut_.get();
    for (int i = 0; i < samples; ++i) out[i] = FloatToS16(floats[i]);
    source_ = nullptr;
    return destinationFrames_;
}

void PushResampler::Run(int frames, float* const* dst) {
    if (firstPass_) {
        for (int c = 0; c < channels_; ++c) std::memset(dst[c], 0, sizeof(float) * static_cast<size_t>(frames));
        firstPass_ = false;
        return;
    }
    // The sinc resampler asks for exactly one block per call after priming;
    // anything beyond the block held is silence, never memory past it.
    const int available = source_ != nullptr ? (frames < sourceAvailable_ ? frames : sourceAvailable_) : 0;
    if (channels_ == 2) {
        float* left = dst[0];
        float* right = dst[1];
        for (int i = 0; i < available; ++i) {
            left[i] = source_[2 * i];
            right[i] = source_[2 * i + 1];
        }
        for (int i = available; i < frames; ++i) left[i] = right[i] = 0;
        source_ += 2 * available;
    } else {
        float* mono = dst[0];
        for (int i = 0; i < available; ++i) mono[i] = source_[i];
        for (int i = available; i < frames; ++i) mono[i] = 0;
        source_ += available;
    }
    sourceAvailable_ -= available;
}

}  // namespace simpleWren
