// The background gamer (factory slot 59): a camera-background pipeline in one
// element. The eraser agent cuts the person out of each frame; behind it a
// stage leaves the cut-out as it is (none), composes it over a colour, an
// image or the frames of the background input (a fixed mixer), or blurs the
// background (a blur); a frame grabber at the end notes when the last frame
// left. With keep-alpha the stages are the variants that keep the person's
// alpha plane.
//
// Frame path: own input -> chain (eraser agent -> stage -> grabber) -> own
// output.
//
// Threads: settings and background-input frames serialise on the settings
// lock; the frame path takes only the chain's and the pins' locks (settings
// rewire the agent's output under the settings lock, never the other way
// round). The last-frame time has its own lock, so GetIdleTime never waits
// for a setting.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/bg_eraser_agent.h"
#include "orrery/orrery/source/bgfx/bg_fixed_mixers.h"
#include "orrery/orrery/source/bgfx/inner_pins.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/elements/video_grabbers.h"

namespace Orrery {

// The background of the gamers: kind, then a colour (R, G, B) or a bitmap
// sharing one pointer-aligned place. Kinds of the video gamer: 0 colour,
// 1 image, 2 blur; of the virtual-background gamer: 0 colour, 1 image,
// 2 video (the background input), 3 blur, 4 none.
struct BackgroundSetting {
    int32_t kind = 0;
    union {
        struct {
            uint8_t r, g, b;
        } colour;
        compat::win::gdi::hbitmap bitmap;
    };
    BackgroundSetting() : bitmap(nullptr) {}
};

class IVideoBackgroundGamer : public IKplUnknown {
public:
    // The eraser agent's Reset: a negative result passed back, else 0.
    virtual ErrorCode ResetEraser(const VideoBackgroundEraserSetting* setting) = 0;
    // The stage becomes (or stops being) the alpha-keeping variant; 0, or
    // 0x80000001 when it cannot be rebuilt.
    virtual ErrorCode SetKeepAlpha(bool keep) = 0;
    // Kind 0 colour or 1 image: a fixed mixer with that picture; 2: a blur;
    // 0x80000003 for null or another kind, 0x80000001 for a failed picture
    // or stage, the mixer's negative result.
    virtual ErrorCode SetBackground(const BackgroundSetting* setting) = 0;
    // The background input with a reference; 0x80000003 for null.
    virtual ErrorCode GetBackgroundInput(IVideoInput** out) = 0;
    // No stage: the cut-out passes as it is. 0 or 0x80000001.
    virtual ErrorCode ClearBackground() = 0;
    // Milliseconds since the last frame left (since creation before the
    // first); 0x80000003 for null.
    virtual ErrorCode GetIdleTime(int32_t* ms) = 0;

protected:
    ~IVideoBackgroundGamer() = default;
};

class CVideoBackgroundGamer final : public CBackgroundVideoElement,
                                    public IVideoBackgroundGamer,
                                    private CVideoInnerInput::CCallback,
                                    private IVideoFrameCB_RealTime {
public:
    CVideoBackgroundGamer();
    ~CVideoBackgroundGamer() override;
    // Builds the agent with the setting, the grabber and the chain.
    bool Init(const VideoBackgroundEraserSetting* setting);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode ResetEraser(const VideoBackgroundEraserSetting* setting) override;
    ErrorCode SetKeepAlpha(bool keep) override;
    ErrorCode SetBackground(const BackgroundSetting* setting) override;
    ErrorCode GetBackgroundInput(IVideoInput** out) override;
    ErrorCode ClearBackground() override;
    ErrorCode GetIdleTime(int32_t* ms) override;

    // Into the chain; 0.
    ErrorCode Receive(IContainer* frame) override;

private:
    enum class Stage { none, mixer, blur };

    ErrorCode OnInnerReceive(IContainer* frame) override;
    uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) override;
    bool SwitchStage(Stage target) VANTOR_REQUIRES(settings_lock_);
    // The present stage rebuilt as the other variant (none: nothing to
    // rebuild); the flag changes only when that succeeds.
    bool ApplyKeepAlpha(bool keep) VANTOR_REQUIRES(settings_lock_);
    bool BuildStage(Stage kind, bool keep_alpha) VANTOR_REQUIRES(settings_lock_);
    ErrorCode SetMixerBackground(IContainer* frame) VANTOR_REQUIRES(settings_lock_);

    com_ptr<IMemoryBufferAllocator> allocator_;
    CVideoInnerInput background_input_{this};
    com_ptr<IKplUnknown> agent_;
    com_ptr<IVideoBackgroundEraser> eraser_;
    com_ptr<IKplUnknown> grabber_;
    CVideoInnerChain chain_{&Output()};
    CCriticalSection settings_lock_;
    com_ptr<IKplUnknown> mixer_ VANTOR_GUARDED_BY(settings_lock_);  // a fixed mixer, or null
    com_ptr<IKplUnknown> blur_ VANTOR_GUARDED_BY(settings_lock_);   // a blur, or null
    bool keep_alpha_ VANTOR_GUARDED_BY(settings_lock_) = false;
    CCriticalSection tick_lock_;
    uint32_t last_frame_ VANTOR_GUARDED_BY(tick_lock_) = 0;
};

// Creates a gamer (the steps of slot 59) whose eraser agent starts with
// `setting` and answers its IVideoBackgroundGamer in `out`: 0x80000003 for
// a null `out`, 0x80000002 without memory, 0x80000001 when initialisation
// fails.
ErrorCode CreateVideoBackgroundGamer(const VideoBackgroundEraserSetting* setting, IKplUnknown** out);

}  // namespace Orrery
