// A windowed-sinc resampler on floats that pulls its input through a callback
// in fixed requests. Owned by one PushResampler and used by the thread that
// runs it (the device thread through the playout core).
#pragma once

#include "audio/resampler/sinc_convolve.h"
#include "audio/system/aligned_memory.h"

namespace simpleWren {

class SincResamplerCallback {
public:
    virtual ~SincResamplerCallback() = default;
    // Writes `frames` input samples into `dst`.
    virtual void Run(int frames, float* dst) = 0;
};

class SincResampler {
public:
    static constexpr int kKernelOffsetCount = 32;
    static constexpr double kRatioTolerance = 2.220446049250313e-16;

    // `ratio` = input rate / output rate; `requestFrames` input samples per
    // callback (at least 33).
    SincResampler(double ratio, int requestFrames, SincResamplerCallback* callback);
    virtual ~SincResampler() = default;
    SincResampler(const SincResampler&) = delete;
    SincResampler& operator=(const SincResampler&) = delete;

    bool valid() const { return kernels_ && inputBuffer_; }

    // Output frames that consume one block of input.
    int ChunkSize() const;
    void Resample(int frames, float* dst);
    void Flush();
    void SetRatio(double ratio);

private:
    void InitializeKernel();
    void UpdateRegions(bool secondLoad);

    double ratio_;
    double virtualSourceIndex_ = 0;
    bool primed_ = false;
    SincResamplerCallback* callback_;
    int requestFrames_;
    int blockSize_ = 0;
    int bufferSize_;
    AlignedArray<float> kernels_;
    AlignedArray<float> preSinc_;
    AlignedArray<float> window_;
    AlignedArray<float> inputBuffer_;
    // Offsets into inputBuffer_: r1 (first convolution centre), the refill
    // position, r3 (the tail kept for the next block) and r4 (end of a block).
    int r1_ = 0;
    int refill_ = 0;
    int r3_ = 0;
    int r4_ = 0;
    SincConvolveFn convolve_;
};

}  // namespace simpleWren
