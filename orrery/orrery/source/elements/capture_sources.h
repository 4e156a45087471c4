// Sources that let a caller push pictures of its own into the graph.
//
// CDummyVideoCapturer stands where a camera capturer would: each push of raw
// bytes in its one fixed format becomes a frame stamped with the graph clock,
// cropped to the chosen aspect and marked with the chosen rotation, delivered
// while started (built and dropped while stopped).
//
// CUnrestrictedExternalVideoSource takes complete frames, re-stamps a copy
// with the graph clock and forwards it when it is a valid memory frame.
//
// Threads: pushes and settings from any thread. The capturer's output lock
// guards the started flag, the crop state and the rotation, and is held over
// each frame's crop, rotation and delivery.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/capture_bases.h"

namespace Orrery {

inline constexpr IID IID_IVideoCapturer{
    0xC9EA3628, 0x458A, 0x4180, {0xA3, 0xF1, 0x4F, 0xA0, 0x57, 0x69, 0xB0, 0xD9}};
inline constexpr IID IID_IVideoCapturer_ExternalSource{
    0xB97DECF4, 0x7292, 0x461E, {0x90, 0x61, 0x44, 0x04, 0xD3, 0x2D, 0xBC, 0x48}};
inline constexpr IID IID_IVideoCapCropping{
    0x6099C778, 0x4C59, 0x4BA9, {0x9C, 0x37, 0x2F, 0x11, 0x60, 0xC0, 0xA5, 0x40}};
inline constexpr IID IID_IVideoCapRotation{
    0xC9CA015E, 0xCCD5, 0x425E, {0xA3, 0x9A, 0xCA, 0xB8, 0x61, 0x0E, 0xD8, 0x5F}};
inline constexpr IID IID_IUnrestrictedExternalVideoSource{
    0x7F67A0B8, 0xA799, 0x4798, {0xBB, 0x25, 0xCD, 0x37, 0xE4, 0x49, 0x12, 0x03}};

class IVideoCapturer : public IVideoOutput {
public:
    // Set or clear the started flag; 0.
    virtual ErrorCode Start() = 0;
    virtual ErrorCode Stop() = 0;
    // Fills each non-null argument; 0x80000003 when both are null.
    virtual ErrorCode GetFormat(VideoFormatDesc* format, float* frame_rate) = 0;
    // Not offered by this capturer: 0x80000004.
    virtual ErrorCode Reserved() = 0;

protected:
    ~IVideoCapturer() = default;
};

class IVideoCapturer_ExternalSource : public IKplUnknown {
public:
    // 0 (also while stopped); 0x80000003 for null data or fewer bytes than
    // the format's picture; 0x80000002 without a buffer.
    virtual ErrorCode PushFrame(const void* data, uint32_t length) = 0;

protected:
    ~IVideoCapturer_ExternalSource() = default;
};

class IVideoCapCropping : public IKplUnknown {
public:
    virtual ErrorCode SetCropMode(int32_t mode) = 0;
    virtual ErrorCode GetCropMode(int32_t* out) = 0;

protected:
    ~IVideoCapCropping() = default;
};

class IVideoCapRotation : public IKplUnknown {
public:
    virtual ErrorCode SetRotation(int32_t code) = 0;
    virtual ErrorCode GetRotation(int32_t* out) = 0;

protected:
    ~IVideoCapRotation() = default;
};

class IUnrestrictedExternalVideoSource : public IVideoOutput {
public:
    // 0 when a valid copy was delivered (or there was no input); 0x80000003
    // for a null or invalid frame.
    virtual ErrorCode PushFrame(IContainer* frame) = 0;

protected:
    ~IUnrestrictedExternalVideoSource() = default;
};

class CDummyVideoCapturer final : public CKplUnknown,
                                  public IVideoCapturer,
                                  private CVideoOutput,
                                  public IVideoCapturer_ExternalSource,
                                  public IVideoCapCropping,
                                  private CVideoCapCropping,
                                  public IVideoCapRotation,
                                  private CVideoCapRotation {
public:
    // A stopped capturer of `format` (IVideoCapturer with one reference in
    // `out`). 0x80000003 for a null `out`; 0x80000001 for a missing or
    // invalid format, or no clock or frame buffers.
    static ErrorCode Create(const VideoFormatDesc* format, float frame_rate, IVideoCapturer** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }
    ErrorCode Start() override;
    ErrorCode Stop() override;
    ErrorCode GetFormat(VideoFormatDesc* format, float* frame_rate) override;
    ErrorCode Reserved() override { return err::not_implemented; }
    ErrorCode PushFrame(const void* data, uint32_t length) override;
    ErrorCode SetCropMode(int32_t mode) override;
    ErrorCode GetCropMode(int32_t* out) override;
    ErrorCode SetRotation(int32_t code) override;
    ErrorCode GetRotation(int32_t* out) override;

private:
    CDummyVideoCapturer() = default;
    ~CDummyVideoCapturer() override;

    com_ptr<IClock> clock_;
    com_ptr<IMemoryBufferAllocator> allocator_;
    VideoFormatDesc format_;
    float frame_rate_ = 0;
    bool started_ = false;  // under the output lock
};

class CUnrestrictedExternalVideoSource final : public CKplUnknown,
                                               public IUnrestrictedExternalVideoSource,
                                               private CVideoOutput {
public:
    // IUnrestrictedExternalVideoSource with one reference in `out`.
    // 0x80000003 for a null `out`, 0x80000001 without a clock.
    static ErrorCode Create(IUnrestrictedExternalVideoSource** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }
    ErrorCode PushFrame(IContainer* frame) override;

private:
    CUnrestrictedExternalVideoSource() = default;
    ~CUnrestrictedExternalVideoSource() override;

    com_ptr<IClock> clock_;
};

}  // namespace Orrery
