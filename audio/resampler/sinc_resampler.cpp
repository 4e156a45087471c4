/*
 * Resamples by convolving the input with a table of windowed sinc kernels, one per fractional
 * offset, and blending two neighbours. Construction builds the table and clears the input;
 * Resample then pulls input through the callback and walks virtualSourceIndex_ through the buffer
 * a block at a time, keeping that index for the next call. Between blocks the buffer's tail moves
 * to its front, so windows run across the seam. SetRatio rebuilds the kernels and leaves the
 * buffered input and the index as they are.
 */
#include "audio/resampler/sinc_resampler.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace simpleWren {
namespace {

// The extra row is for offset 1: blending takes the row after the chosen one, which must exist
// even for the last offset.
constexpr int kKernelStorage = kSincKernelSize * (SincResampler::kKernelOffsetCount + 1);
constexpr double kCutoff = 0.9;
constexpr double kA0 = 0.42;
constexpr double kA1 = 0.5;
constexpr double kA2 = 0.08;

// Going down in rate lowers the cutoff with the output's band to hold back aliasing: ratio 2 gives
// 0.45, ratios up to 1 give 0.9.
double SincScale(double ratio) { return kCutoff * (ratio > 1.0 ? 1.0 / ratio : 1.0); }

}  // namespace

SincResampler::SincResampler(double ratio, int requestFrames, int channels, SincResamplerCallback* callback)
    : ratio_(ratio),
      callback_(callback),
      requestFrames_(requestFrames),
      channels_(channels == 2 ? 2 : 1),
      bufferSize_(requestFrames + kSincKernelSize),
      kernels_(MakeAlignedArray<float>(kSincTableFloats)),
      preSinc_(MakeAlignedArray<float>(kKernelStorage)),
      window_(MakeAlignedArray<float>(kKernelStorage)),
      inputBuffer_(MakeAlignedArray<float>(static_cast<size_t>(bufferSize_) * static_cast<size_t>(channels_))),
      convolve_(kernels::sinc_convolve::active().fn),
      convolveStereo_(kernels::sinc_stereo::active().fn) {
    if (!kernels_ || !preSinc_ || !window_ || !inputBuffer_) return;
    Flush();
    InitializeKernel();
}

// With 480 request frames the first load fills from 16 and leaves a block of 464; later loads fill
// from 32, behind the 32 kept samples, for a block of 480.
void SincResampler::UpdateRegions(bool secondLoad) {
    refill_ = secondLoad ? kSincKernelSize : kSincKernelSize / 2;
    r1_ = kSincKernelSize / 2;
    r3_ = refill_ + requestFrames_ - kSincKernelSize;
    r4_ = refill_ + requestFrames_ - kSincKernelSize / 2;
    blockSize_ = r4_ - r1_;
}

void SincResampler::InitializeKernel() {
    const double scale = SincScale(ratio_);
    for (int j = 0; j <= kKernelOffsetCount; ++j) {
        const float offset = static_cast<float>(j) / kKernelOffsetCount;
        for (int i = 0; i < kSincKernelSize; ++i) {
            const int at = j * kSincKernelSize + i;
            const float preSinc = static_cast<float>(std::numbers::pi * (i - kSincKernelSize / 2 - offset));
            preSinc_[at] = preSinc;
            const double x = (i - offset) / kSincKernelSize;
            const float window = static_cast<float>(kA0 - kA1 * std::cos(2.0 * std::numbers::pi * x) +
                                                    kA2 * std::cos(4.0 * std::numbers::pi * x));
            window_[at] = window;
            // sin(scale * x) / x tends to scale at x = 0, the kernel's centre, where the division
            // itself would give NaN.
            kernels_[at] = static_cast<float>(window * (preSinc == 0 ? scale : std::sin(scale * preSinc) / preSinc));
        }
    }
    SincPairKernels(kernels_.get());
}

void SincResampler::SetRatio(double ratio) {
    if (std::fabs(ratio_ - ratio) < kRatioTolerance) return;
    ratio_ = ratio;
    if (!valid()) return;
    const double scale = SincScale(ratio_);
    for (int at = 0; at < kKernelStorage; ++at) {
        const float window = window_[at];
        const float preSinc = preSinc_[at];
        kernels_[at] = static_cast<float>(window * (preSinc == 0 ? scale : std::sin(scale * preSinc) / preSinc));
    }
    SincPairKernels(kernels_.get());
}

void SincResampler::Flush() {
    virtualSourceIndex_ = 0;
    primed_ = false;
    if (inputBuffer_)
        std::memset(inputBuffer_.get(), 0,
                    sizeof(float) * static_cast<size_t>(bufferSize_) * static_cast<size_t>(channels_));
    UpdateRegions(false);
}

int SincResampler::ChunkSize() const { return static_cast<int>(blockSize_ / ratio_); }

void SincResampler::Refill() {
    float* planes[2] = {inputBuffer_.get() + refill_,
                        channels_ == 2 ? inputBuffer_.get() + bufferSize_ + refill_ : nullptr};
    callback_->Run(requestFrames_, planes);
}

void SincResampler::Resample(int frames, float* dst) {
    if (!valid() || frames <= 0) return;
    float* buffer = inputBuffer_.get();
    float* right = channels_ == 2 ? buffer + bufferSize_ : nullptr;
    if (!primed_) {
        Refill();
        primed_ = true;
    }
    int remaining = frames;
    for (;;) {
        // Counts the outputs whose index is still below the block's end: 464 left at ratio 2 gives
        // 232. It is zero or less when the last step already reached the end.
        const int due = static_cast<int>(std::ceil((blockSize_ - virtualSourceIndex_) / ratio_));
        if (due > 0) {
            const int n = due < remaining ? due : remaining;
            const float* kernels = kernels_.get();
            if (channels_ == 2)
                virtualSourceIndex_ = convolveStereo_(buffer, right, kernels, virtualSourceIndex_, ratio_, n, dst);
            else
                virtualSourceIndex_ = convolve_(buffer, kernels, virtualSourceIndex_, ratio_, n, dst);
            dst += n * channels_;
            remaining -= n;
            if (remaining == 0) return;
        }
        // This step and the copy use the finished block's blockSize_ and r3_, so they come before
        // UpdateRegions replaces them.
        virtualSourceIndex_ -= blockSize_;
        for (int c = 0; c < channels_; ++c) {
            float* plane = buffer + c * bufferSize_;
            std::memcpy(plane, plane + r3_, sizeof(float) * kSincKernelSize);
        }
        if (refill_ == r1_) UpdateRegions(true);
        Refill();
    }
}

}  // namespace simpleWren
