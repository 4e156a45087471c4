#include "audio/resampler/push_resampler.h"

#include <cstring>

namespace simpleWren {
namespace {

int16_t FloatToS16(float v) {
    if (v < -32768.0f) return -32768;
    if (v > 32767.0f) return 32767;
    return static_cast<int16_t>(v < 0 ? v - 0.5f : v + 0.5f);
}

}  // namespace

PushResampler::PushResampler(int sourceFrames, int destinationFrames)
    : sinc_(std::make_unique<SincResampler>(static_cast<double>(sourceFrames) / destinationFrames, sourceFrames, this)),
      floatOut_(MakeAlignedArray<float>(static_cast<size_t>(destinationFrames))),
      destinationFrames_(destinationFrames) {}

int PushResampler::Resample(const int16_t* in, int inFrames, int16_t* out) {
    source_ = in;
    sourceAvailable_ = inFrames;
    if (firstPass_) {
        // Primes the filter with a block of silence, whose output is dropped,
        // so that every later call consumes exactly one block of input.
        sinc_->Resample(sinc_->ChunkSize(), floatOut_.get());
    }
    sinc_->Resample(destinationFrames_, floatOut_.get());
    for (int i = 0; i < destinationFrames_; ++i) out[i] = FloatToS16(floatOut_[i]);
    source_ = nullptr;
    return destinationFrames_;
}

void PushResampler::Run(int frames, float* dst) {
    if (firstPass_) {
        std::memset(dst, 0, sizeof(float) * static_cast<size_t>(frames));
        firstPass_ = false;
        return;
    }
    // The sinc resampler asks for exactly one block per call after priming;
    // anything beyond the block held is silence, never memory past it.
    const int available = source_ != nullptr ? (frames < sourceAvailable_ ? frames : sourceAvailable_) : 0;
    for (int i = 0; i < available; ++i) dst[i] = source_[i];
    for (int i = available; i < frames; ++i) dst[i] = 0;
    sourceAvailable_ -= available;
}

}  // namespace simpleWren
