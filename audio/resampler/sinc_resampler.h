// A windowed-sinc resampler on floats (one channel, or two filtered in one
// pass) that pulls its input through a callback in fixed requests. Owned by one PushResampler and used by the thread
// that runs it (the device thread through the playout core).
#pragma once

#include "audio/resampler/sinc_convolve.h"
#include "audio/system/aligned_memory.h"

namespace simpleWren {

class SincResamplerCallback {
public:
    virtual ~SincResamplerCallback() = default;
    // Writes `frames` input samples of each channel c into `dst[c]`.
    virtual void Run(int frames, float* const* dst) = 0;
};

class SincResampler {
public:
    static constexpr int kKernelOffsetCount = kSincKernelOffsets;
    static constexpr double kRatioTolerance = 2.220446049250313e-16;

    // `ratio` = input rate / output rate; `requestFrames` input samples per
    // callback (at least 33); `channels` 1 or 2.
    SincResampler(double ratio, int requestFrames, int channels, SincResamplerCallback* callback);
    virtual ~SincResampler() = default;
    SincResampler(const SincResampler&) = delete;
    SincResampler& operator=(const SincResampler&) = delete;

    bool valid() const { return kernels_ && inputBuffer_; }

    // Output frames that consume one block of input.
    int ChunkSize() const;
    // Writes `frames` output frames to `dst`, the channels interleaved.
    void Resample(int frames, float* dst);
    void Flush();
    void SetRatio(double ratio);

private:
    void InitializeKernel();
    void UpdateRegions(bool secondLoad);
    void Refill();

    double ratio_;
    double virtualSourceIndex_ = 0;
    bool primed_ = false;
    SincResamplerCallback* callback_;
    int requestFrames_;
    int channels_;
    int blockSize_ = 0;
    int bufferSize_;
    AlignedArray<float> kernels_;
    AlignedArray<float> preSinc_;
    AlignedArray<float> window_;
    // One buffer of bufferSize_ floats per channel, one after the other.
    AlignedArray<float> inputBuffer_;
    // Offsets into each channel's buffer: r1 (first convolution centre), the refill
    // position, r3 (the tail kept for the next block) and r4 (end of a block).
    int r1_ = 0;
    int refill_ = 0;
    int r3_ = 0;
    int r4_ = 0;
    SincConvolveFn convolve_;
    SincStereoFn convolveStereo_;
};

}  // namespace simpleWren
