// Elements that each apply one algorithm of the video-processing library to
// every picture that passes, on the upstream's delivering thread: the face
// beautifier, the temporal denoise, the light adaption and the directional
// cubic 2x converter. A picture that cannot be processed passes on
// unprocessed (as the prepared I420 copy, or the frame itself), never dropped.
//
// The first three stage their parameters: setters store the values with a
// pending flag under the parameter lock; the next frame applies them before
// it is processed. A failed setting of the beautifier or the light adaption
// stays pending and is tried again with every frame.
//
// Threads: Receive on the upstream's thread; setters from any thread (they
// wait for a frame in progress). The parameter lock is held while a frame is
// processed, never while it is delivered.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

inline constexpr IID IID_IVideoFaceBeautifier{
    0x4D8571E9, 0xC556, 0x40C8, {0x91, 0x13, 0x6A, 0x2A, 0x97, 0x7B, 0x6C, 0x1B}};
inline constexpr IID IID_IVideoTemporalDenoise{
    0x980BAC68, 0x2B8D, 0x4498, {0xBA, 0xAE, 0xE6, 0x3B, 0xE1, 0x7C, 0x13, 0xF8}};
inline constexpr IID IID_IVideoLightAdaption{
    0xBFB2BEAA, 0x94F9, 0x4317, {0x83, 0xCC, 0xBA, 0xC4, 0x76, 0xD4, 0x7A, 0xF3}};

class IVideoFaceBeautifier : public IKplUnknown {
public:
    virtual ErrorCode SetStrength(double strength) = 0;

protected:
    ~IVideoFaceBeautifier() = default;
};

// Passed unchanged to the denoise algorithm.
struct TemporalDenoiseParams {
    int32_t first = 0;
    int32_t second = 0;
    bool third = false;
};
static_assert(sizeof(TemporalDenoiseParams) == 12);

class IVideoTemporalDenoise : public IKplUnknown {
public:
    // 0; 0x80000003 for null.
    virtual ErrorCode SetParams(const TemporalDenoiseParams* params) = 0;

protected:
    ~IVideoTemporalDenoise() = default;
};

class IVideoLightAdaption : public IKplUnknown {
public:
    // Mode 0 corrects with the fixed strength given here.
    virtual ErrorCode SetMode(uint8_t mode, double strength) = 0;
    virtual ErrorCode SetStrength(double strength) = 0;

protected:
    ~IVideoLightAdaption() = default;
};

// The pins and the frame procedure the three filters share.
class CSingleAlgorithmFilter : public CKplUnknown,
                               public IVideoInput,
                               public IVideoInputGuard,
                               public IVideoOutput,
                               protected CVideoInputGuard,
                               protected CVideoOutput,
                               protected CVideoProcess {
public:
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0x80000003 for an invalid frame (nothing delivered); else 0.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

protected:
    // An I420 picture in memory: planes and strides.
    struct Planes {
        const uint8_t* y;
        const uint8_t* u;
        const uint8_t* v;
        int32_t stride_y;
        int32_t stride_uv;
    };

    CSingleAlgorithmFilter();
    ~CSingleAlgorithmFilter() override;
    // The shared frame allocator; false without one.
    bool AttachAllocator();
    ErrorCode AnswerPins(const IID& iid, void** out);

    // With the parameter lock held: applies pending parameters; false skips
    // processing (the frame itself goes on).
    virtual bool ApplyPending() = 0;
    // With the parameter lock held: processes `src` (rw x rh) into a buffer of
    // its own; sets the result's frame size. False: nothing processed.
    virtual bool Process(const Planes& src, uint32_t rw, uint32_t rh, const uint8_t* faces,
                         com_ptr<IMemoryBuffer>* result, uint32_t result_size[2]) = 0;
    virtual const IID& Marker() const = 0;
    virtual bool UsesFaces() const { return false; }
    bool Alloc(uint64_t bytes, com_ptr<IMemoryBuffer>* out, uint8_t** data);

    CCriticalSection param_lock_;

private:
    com_ptr<IMemoryBufferAllocator> allocator_;
};

class CVideoFaceBeautifier final : public CSingleAlgorithmFilter, public IVideoFaceBeautifier {
public:
    // Its IVideoFaceBeautifier with one reference; 0x80000001 without frame
    // buffers.
    static ErrorCode Create(double strength, IVideoFaceBeautifier** out);
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode SetStrength(double strength) override;

private:
    CVideoFaceBeautifier() = default;
    bool ApplyPending() override;
    bool Process(const Planes& src, uint32_t rw, uint32_t rh, const uint8_t* faces, com_ptr<IMemoryBuffer>* result,
                 uint32_t result_size[2]) override;
    const IID& Marker() const override;
    bool UsesFaces() const override { return true; }

    double strength_ = 0;
    bool strength_pending_ = true;
};

class CVideoTemporalDenoise final : public CSingleAlgorithmFilter, public IVideoTemporalDenoise {
public:
    static ErrorCode Create(IVideoTemporalDenoise** out);
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode SetParams(const TemporalDenoiseParams* params) override;

private:
    CVideoTemporalDenoise() = default;
    bool ApplyPending() override;
    bool Process(const Planes& src, uint32_t rw, uint32_t rh, const uint8_t* faces, com_ptr<IMemoryBuffer>* result,
                 uint32_t result_size[2]) override;
    const IID& Marker() const override;

    TemporalDenoiseParams params_;
    bool params_pending_ = false;
};

class CVideoLightAdaption final : public CSingleAlgorithmFilter, public IVideoLightAdaption {
public:
    static ErrorCode Create(uint8_t mode, double strength, IVideoLightAdaption** out);
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode SetMode(uint8_t mode, double strength) override;
    ErrorCode SetStrength(double strength) override;

private:
    CVideoLightAdaption() = default;
    bool ApplyPending() override;
    bool Process(const Planes& src, uint32_t rw, uint32_t rh, const uint8_t* faces, com_ptr<IMemoryBuffer>* result,
                 uint32_t result_size[2]) override;
    const IID& Marker() const override;
    bool UsesFaces() const override { return true; }

    uint8_t mode_ = 0;
    double strength_ = 0;
    bool mode_pending_ = true;
    bool strength_pending_ = false;
};

// Doubles I420 pictures whose frames ask for it (the upscale flag) by
// directional cubic conversion; everything else passes unchanged.
class CVideoDirectionalCubicConverter final : public CKplUnknown,
                                              public IVideoInput,
                                              public IVideoInputGuard,
                                              public IVideoOutput,
                                              public IVideoAccelInput,
                                              private CVideoInputGuard,
                                              private CVideoOutput,
                                              private CVideoProcess {
public:
    static constexpr uint64_t kMaxArea = 518400;

    // Its IKplUnknown with one reference; 0x80000001 without frame buffers.
    static ErrorCode Create(IKplUnknown** out);
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // Always 0; the doubled picture or the frame itself goes on.
    ErrorCode Receive(IContainer* frame) override;
    // 1 without a connected input, else the input's answer (0 when it does
    // not answer). 0.
    ErrorCode QueryAccel(int32_t* kind, uint64_t* param) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

private:
    CVideoDirectionalCubicConverter() = default;
    ~CVideoDirectionalCubicConverter() override;
    bool Upscale(IContainer* frame, IContainer** out);

    com_ptr<IMemoryBufferAllocator> allocator_;
};

}  // namespace Orrery
