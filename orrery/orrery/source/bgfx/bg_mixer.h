// The background mixer: places a person on a background picture. The input
// is the foreground — normally an eraser's output (format 13, I420 with an
// alpha plane), alpha-blended; any other frame is pasted as an opaque
// rectangle. The caller sets the background frame, the output size and the
// target rectangle (absolute, or fractions of the output size). Per frame the
// background is turned to the foreground's rotation, converted to I420 and
// fitted to the output size (both cached), the foreground is scaled to the
// target's size and put there, and an I420 frame of the output size leaves.
//
// Threads: Receive on the upstream's thread, the setters on the caller's;
// both serialise on the settings lock, under which the whole composition
// runs. The output lock is taken only after the settings lock is released.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/bgfx/bg_mixer_geometry.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/elements/convert_to_i420.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class IVideoBackgroundMixer : public IKplUnknown {
public:
    // 0x80000003 unless x, y, w and h are all even; selects absolute placement.
    virtual ErrorCode SetTargetRect(const OrreryRect& rect) = 0;
    // Fractions of the output size, stored unchecked; selects relative
    // placement; 0. Fractions that are not finite numbers place nothing.
    virtual ErrorCode SetTargetRectRelative(float left, float top, float right, float bottom) = 0;
    // 0x80000003 unless both are even and non-zero.
    virtual ErrorCode SetOutputSize(uint32_t width, uint32_t height) = 0;
    // 0x80000003 unless the frame is a valid picture in memory; replaces the
    // background and drops the cached backgrounds.
    virtual ErrorCode SetBackground(IContainer* frame) = 0;

protected:
    ~IVideoBackgroundMixer() = default;
};

class CVideoBackgroundMixer : public CKplUnknown,
                              public IVideoBackgroundMixer,
                              public IVideoInput,
                              public IVideoInputGuard,
                              public IVideoOutput,
                              protected CVideoInputGuard,
                              protected CVideoOutput,
                              protected CVideoProcess {
public:
    // Its IVideoBackgroundMixer with one reference; 0x80000003 for a null
    // `out`, 0x80000002 without memory.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetTargetRect(const OrreryRect& rect) override;
    ErrorCode SetTargetRectRelative(float left, float top, float right, float bottom) override;
    ErrorCode SetOutputSize(uint32_t width, uint32_t height) override;
    ErrorCode SetBackground(IContainer* frame) override;

    // 0x80000003 for a null frame; 0x80000001 when no frame comes of it
    // (nothing delivered); else the composed frame goes downstream and 0.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

protected:
    CVideoBackgroundMixer();
    ~CVideoBackgroundMixer() override;

    // The pins and IKplUnknown (not the mixer's own interface).
    ErrorCode AnswerPins(const IID& iid, void** out);
    // The composed, locked frame for a foreground, or null.
    com_ptr<IContainer> Compose(IContainer* foreground);
    // Delivers under the output lock (nothing connected: dropped).
    void Deliver(IContainer* frame);

private:
    // With the settings lock held.
    bool PrepareBackground(uint32_t width, uint32_t height, int32_t rotation, int32_t range)
        VANTOR_REQUIRES(settings_lock_);
    OrreryRect Target() const VANTOR_REQUIRES(settings_lock_);
    com_ptr<IContainer> ScaleForeground(IContainer* frame, int32_t tw, int32_t th, bool with_alpha)
        VANTOR_REQUIRES(settings_lock_);
    com_ptr<IContainer> Place(IContainer* foreground, int32_t tx, int32_t ty, bool with_alpha, const uint8_t* faces)
        VANTOR_REQUIRES(settings_lock_);

    CCriticalSection settings_lock_;
    com_ptr<IMemoryBufferAllocator> allocator_;
    CConvert2I420 converter_ VANTOR_GUARDED_BY(settings_lock_){"CVideoBackgroundMixer::m_cvtI420"};
    uint8_t absolute_ VANTOR_GUARDED_BY(settings_lock_) = 1;
    OrreryRect rect_ VANTOR_GUARDED_BY(settings_lock_);
    RelativePlacement relative_ VANTOR_GUARDED_BY(settings_lock_);
    uint32_t out_width_ VANTOR_GUARDED_BY(settings_lock_) = 0;
    uint32_t out_height_ VANTOR_GUARDED_BY(settings_lock_) = 0;
    com_ptr<IContainer> background_ VANTOR_GUARDED_BY(settings_lock_);
    com_ptr<IContainer> converted_ VANTOR_GUARDED_BY(settings_lock_);
    com_ptr<IContainer> prepared_ VANTOR_GUARDED_BY(settings_lock_);
};

}  // namespace Orrery
