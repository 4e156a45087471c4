#include "audio/resampler/push_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace simpleWren {
namespace {

// The conversions over a block vectorise: this file is built without trapping
// floating-point semantics (audio/CMakeLists.txt), the pointers do not alias.

// Clamped to the 16-bit range, then rounded half away from zero.
void ToS16(const float* __restrict in, int n, int16_t* __restrict out) {
    for (int i = 0; i < n; ++i) {
        const float v = std::min(std::max(in[i], -32768.0f), 32767.0f);
        out[i] = static_cast<int16_t>(static_cast<int>(v + std::copysign(0.5f, v)));
    }
}

void MonoToFloats(const int16_t* __restrict in, int n, float* __restrict out) {
    for (int i = 0; i < n; ++i) out[i] = in[i];
}

void StereoToFloats(const int16_t* __restrict in, int n, float* __restrict left, float* __restrict right) {
    for (int i = 0; i < n; ++i) {
        left[i] = in[2 * i];
        right[i] = in[2 * i + 1];
    }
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
    ToS16(floatOut_.get(), destinationFrames_ * channels_, out);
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
    const size_t silent = sizeof(float) * static_cast<size_t>(frames - available);
    if (channels_ == 2) {
        StereoToFloats(source_, available, dst[0], dst[1]);
        std::memset(dst[0] + available, 0, silent);
        std::memset(dst[1] + available, 0, silent);
    } else {
        MonoToFloats(source_, available, dst[0]);
        std::memset(dst[0] + available, 0, silent);
    }
    source_ += channels_ * available;
    sourceAvailable_ -= available;
}

}  // namespace simpleWren
