// The background displacer agent: moves the presenter onto another
// background. Camera frames run through an inner chain of three stages — an
// eraser agent (person with an alpha plane), a background mixer (the person
// at the target rectangle on the background picture, at the camera frame's
// size) and a frame grabber that notes when the last frame came through —
// and leave through the agent's output. The background is a bitmap, or a
// video fed into the background input the agent hands out (each of its
// frames becomes the background). Factory slot 58.
//
// Threads: camera frames run through the stages on the upstream's thread
// under the chain lock; background frames take only the mixer's settings
// lock, on whatever thread feeds them; the setters run on the caller's
// thread. The idle lock guards only the last-frame time.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/bg_eraser_agent.h"
#include "orrery/orrery/source/bgfx/bg_mixer.h"
#include "orrery/orrery/source/bgfx/inner_pins.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/elements/video_grabbers.h"

namespace Orrery {

class IVideoBackgroundDisplacer : public IKplUnknown {
public:
    // The mixer's placement setters (a negative result passed back, any
    // other 0).
    virtual ErrorCode SetTargetRect(const OrreryRect& rect) = 0;
    virtual ErrorCode SetTargetRectRelative(float left, float top, float right, float bottom) = 0;
    // The eraser agent's Reset.
    virtual ErrorCode ResetEraser(const VideoBackgroundEraserSetting* setting) = 0;
    // The bitmap as the background; 0x80000001 when it makes no picture.
    virtual ErrorCode SetBackgroundImage(compat::win::gdi::hbitmap bitmap) = 0;
    // The background input with a reference (which keeps the agent alive);
    // 0x80000003 for a null `out`.
    virtual ErrorCode GetBackgroundInput(IVideoInput** out) = 0;
    // Milliseconds since the last composed frame (since creation before the
    // first); 0x80000003 for a null `out`.
    virtual ErrorCode GetIdleTime(int32_t* out) = 0;

protected:
    ~IVideoBackgroundDisplacer() = default;
};

class CVideoBackgroundDisplacerAgent final : public CBackgroundVideoElement,
                                             public IVideoBackgroundDisplacer,
                                             private CVideoInnerInput::CCallback,
                                             private IVideoFrameCB_RealTime {
public:
    CVideoBackgroundDisplacerAgent() { idle_lock_.Init(0); }
    ~CVideoBackgroundDisplacerAgent() override;
    // Builds the stages with the eraser setting; false when one is missing.
    bool Init(const VideoBackgroundEraserSetting* setting);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetTargetRect(const OrreryRect& rect) override;
    ErrorCode SetTargetRectRelative(float left, float top, float right, float bottom) override;
    ErrorCode ResetEraser(const VideoBackgroundEraserSetting* setting) override;
    ErrorCode SetBackgroundImage(compat::win::gdi::hbitmap bitmap) override;
    ErrorCode GetBackgroundInput(IVideoInput** out) override;
    ErrorCode GetIdleTime(int32_t* out) override;

    // Camera frames: 0x80000003 for a frame that is no picture in memory or
    // whose valid rectangle has an odd or zero side; else 0, whatever the
    // stages did with it.
    ErrorCode Receive(IContainer* frame) override;

private:
    ErrorCode OnInnerReceive(IContainer* frame) override;
    uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) override;

    com_ptr<IMemoryBufferAllocator> allocator_;
    CVideoInnerInput background_input_{this};
    com_ptr<IVideoBackgroundEraser> eraser_;
    com_ptr<IVideoBackgroundMixer> mixer_;
    com_ptr<IKplUnknown> grabber_;
    CVideoInnerChain chain_{&Output()};
    CCriticalSection idle_lock_;
    uint32_t last_frame_ VANTOR_GUARDED_BY(idle_lock_) = 0;
};

}  // namespace Orrery
