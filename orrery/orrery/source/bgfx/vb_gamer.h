// The virtual-background gamer (factory slot 61): the one-element entry to
// the virtual-background family. From one setting record it builds a head -
// a scene (classic, displace or erase) or, for the classic scene with eraser
// kind 0, the key-based extractor - places a frame-time grabber behind it,
// applies the background (colour, image, video frames, blur or none), and
// swaps the head when a new setting comes, only once the new one is ready.
//
// Which head a setting builds, and the scene mode its background kind gives:
//   scene 0, eraser 0   extractor   background 0, 1, 2 accepted; 3, 4 invalid
//   scene 0, eraser 1-3 classic     0, 1, 2 mode 0; 3 mode 1; 4 invalid
//   scene 1             displace    0, 1, 2 accepted; 3, 4 invalid
//   scene 2             erase       0, 1, 2 mode 1; 3 mode 2; 4 mode 0
//
// Threads: settings and background-input frames serialise on the settings
// lock; the idle time has its own lock; the frame path takes only the
// chain's and the pins' locks.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/bg_gamer.h"
#include "orrery/orrery/source/bgfx/inner_pins.h"
#include "orrery/orrery/source/bgfx/vb_scenes.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/elements/video_grabbers.h"

namespace Orrery {

struct VirtualBackgroundGamerSetting {
    int32_t scene_kind = 0;  // 0 classic, 1 displace, 2 erase
    BackgroundSetting background;  // 0 colour, 1 image, 2 video, 3 blur, 4 none
    VirtualBackgroundEraserSetting eraser;
};

class IVirtualBackgroundGamer : public IKplUnknown {
public:
    // A head for the setting replaces the current one: 0, or 0x80000001 (the
    // current head and setting stay).
    virtual ErrorCode Reset(const VirtualBackgroundGamerSetting* setting) = 0;
    // Milliseconds since the last frame left; 0x80000003 for null.
    virtual ErrorCode GetIdleTime(int32_t* ms) = 0;
    // The background input with a reference; 0x80000003 for null.
    virtual ErrorCode GetBackgroundInput(IVideoInput** out) = 0;
    // The background applied to the current head (the scene's mode may
    // change, the head's kind never): 0 or 0x80000001.
    virtual ErrorCode SetBackground(const BackgroundSetting* background) = 0;
    // The displace scene's placement; 0x80000001 for the other scenes.
    virtual ErrorCode SetTargetRectRelative(float left, float top, float right, float bottom) = 0;

protected:
    ~IVirtualBackgroundGamer() = default;
};

class CVirtualBackgroundGamer final : public CBackgroundVideoElement,
                                      public IVirtualBackgroundGamer,
                                      private CVideoInnerInput::CCallback,
                                      private IVideoFrameCB_RealTime {
public:
    CVirtualBackgroundGamer();
    ~CVirtualBackgroundGamer() override;
    bool Init(const VirtualBackgroundGamerSetting* setting);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Reset(const VirtualBackgroundGamerSetting* setting) override;
    ErrorCode GetIdleTime(int32_t* ms) override;
    ErrorCode GetBackgroundInput(IVideoInput** out) override;
    ErrorCode SetBackground(const BackgroundSetting* background) override;
    ErrorCode SetTargetRectRelative(float left, float top, float right, float bottom) override;
    // Into the chain; 0.
    ErrorCode Receive(IContainer* frame) override;

    enum class Head { invalid, extractor, classic, displace, erase };
    // The head a scene kind and eraser kind build.
    static Head HeadOf(int32_t scene_kind, int32_t eraser_kind);

private:
    ErrorCode OnInnerReceive(IContainer* frame) override;
    uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) override;
    bool BuildScene(const VirtualBackgroundGamerSetting& setting) VANTOR_REQUIRES(settings_lock_);
    static bool ApplyBackground(Head head, IKplUnknown* element, const BackgroundSetting& background);

    CVideoInnerInput background_input_{this};
    com_ptr<IKplUnknown> grabber_;
    CVideoInnerChain chain_{&Output()};
    CCriticalSection settings_lock_;
    VirtualBackgroundGamerSetting setting_ VANTOR_GUARDED_BY(settings_lock_);
    com_ptr<IKplUnknown> head_ VANTOR_GUARDED_BY(settings_lock_);
    CCriticalSection tick_lock_;
    uint32_t last_frame_ VANTOR_GUARDED_BY(tick_lock_) = 0;
};

// Creates a virtual-background gamer (the steps of slot 61) with
// `setting` and answers its IVirtualBackgroundGamer in `out`: 0x80000003
// for a null `out`, 0x80000002 without memory, 0x80000001 when
// initialisation fails.
ErrorCode CreateVirtualBackgroundGamer(const VirtualBackgroundGamerSetting* setting, IKplUnknown** out);

}  // namespace Orrery
