// The background replacers (factory slots 39 and 40): the person of each
// camera frame in front of a background picture (a bitmap or the frames of
// the background input), or the engine's effect mode, at a limited frame
// rate. CVideoBackgroundReplacer drives the video-processing library's
// segmentation (algorithm 19), CVideoBackgroundReplacer_LUM the media-AI
// module's background sub-host. Until a frame has been replaced the camera
// frame (or, when asked, a black frame) goes on; once replacement has
// worked, a frame that cannot be replaced is withheld. The face block of a
// replaced frame is carried through the engine.
//
// Threads: frames on the upstream's delivery thread (the rate gate is
// touched only there), settings on callers' threads. The processing lock
// guards the modes, the image helper and the processing; the time lock only
// the time of the last replaced frame; neither is held while delivering.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_image_helper.h"
#include "orrery/orrery/source/bgfx/inner_pins.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/rate_counter.h"
#include "orrery/orrery/source/elements/lum_process_bgr.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class IVideoBackgroundReplacer : public IKplUnknown {
public:
    // Image mode with the bitmap; 0x80000001 (modes unchanged) when it cannot be read.
    virtual ErrorCode SetBackgroundImage(compat::win::gdi::hbitmap bitmap) = 0;
    virtual ErrorCode GetBackgroundInput(IVideoInput** out) = 0;
    virtual ErrorCode SetEffectMode() = 0;
    // Whether the camera picture (true) or a black one (false) goes on
    // before the first replaced frame.
    virtual ErrorCode SetShowCamera(bool show) = 0;
    // Milliseconds since the last replaced frame (or since creation).
    virtual ErrorCode GetIdleTime(int32_t* ms) = 0;

protected:
    ~IVideoBackgroundReplacer() = default;
};

// The skeleton both replacers share; the engine's steps are the hooks.
class CVideoBackgroundReplacerBase : public CBackgroundVideoElement,
                                     public IVideoBackgroundReplacer,
                                     private CVideoInnerInput::CCallback {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Receive(IContainer* frame) override;

    ErrorCode SetBackgroundImage(compat::win::gdi::hbitmap bitmap) override;
    ErrorCode GetBackgroundInput(IVideoInput** out) override;
    ErrorCode SetEffectMode() override;
    ErrorCode SetShowCamera(bool show) override;
    ErrorCode GetIdleTime(int32_t* ms) override;

protected:
    CVideoBackgroundReplacerBase(const char* helper_tag, float frames_per_second);
    ~CVideoBackgroundReplacerBase() override;

    // The clock and the two shared allocators; false without them.
    bool InitCommon(bool black_until_ready);

    // With the processing lock held.
    virtual bool EnableEffect() = 0;
    virtual void SetPicture(IContainer* picture) = 0;
    bool PrepareReplacement(IContainer* frame);
    virtual com_ptr<IContainer> Replace(IContainer* frame) = 0;
    // Whether a background frame also leaves effect mode.
    virtual bool BackgroundFrameClearsEffect() const = 0;

    // The face block of `result` (copied from the input) replaced by what
    // `transform` makes of it in a 1004-byte buffer of the plain allocator;
    // false when the block cannot be transformed (a block shorter than 1004
    // bytes included). A block item without data is left as it is.
    template <class Transform>
    bool RemapFaceBlock(IContainer* result, Transform&& transform);

    com_ptr<IContainer> BlackFrame(IContainer* frame);
    void SetGateRate(float frames_per_second) { gate_.target_rate = frames_per_second; }

    com_ptr<IMemoryBufferAllocator> frame_allocator_;
    com_ptr<IMemoryBufferAllocator> memory_allocator_;
    CVideoBackgroundImageHelper image_helper_;

private:
    ErrorCode OnInnerReceive(IContainer* frame) override;
    bool FaceBlockSource(IContainer* result, const uint8_t** data, bool* present);
    bool PutFaceBlock(IContainer* result, com_ptr<IMemoryBuffer> block);

    CCriticalSection processing_lock_;
    CCriticalSection time_lock_;
    bool image_mode_ VANTOR_GUARDED_BY(processing_lock_) = false;
    bool effect_mode_ VANTOR_GUARDED_BY(processing_lock_) = false;
    CVideoInnerInput background_input_;
    rate_counter_t gate_;  // the frame path's (and Init's)
    bool black_until_ready_ VANTOR_GUARDED_BY(processing_lock_) = false;
    int32_t replaced_once_ VANTOR_GUARDED_BY(processing_lock_) = 0;
    uint32_t last_replaced_ VANTOR_GUARDED_BY(time_lock_) = 0;
};

template <class Transform>
bool CVideoBackgroundReplacerBase::RemapFaceBlock(IContainer* result, Transform&& transform) {
    const uint8_t* source = nullptr;
    bool present = false;
    if (!FaceBlockSource(result, &source, &present)) return false;
    if (!present) return true;
    com_ptr<IMemoryBuffer> block;
    uint8_t* data = nullptr;
    if (memory_allocator_ == nullptr || Failed(memory_allocator_->Alloc(kFaceBlockBytes, block.put())) || !block ||
        Failed(block->GetData(&data)) || data == nullptr || Failed(block->SetLength(kFaceBlockBytes))) {
        return false;
    }
    if (!transform(source, data)) return false;
    return PutFaceBlock(result, std::move(block));
}

// Slot 39: algorithm 19 (absent from this system's library, so every frame
// takes the fallback).
class CVideoBackgroundReplacer final : public CVideoBackgroundReplacerBase, protected CVideoProcess {
public:
    CVideoBackgroundReplacer();
    ~CVideoBackgroundReplacer() override;
    bool Init(bool black_until_ready) { return InitCommon(black_until_ready); }

private:
    bool EnableEffect() override;
    void SetPicture(IContainer* picture) override;
    com_ptr<IContainer> Replace(IContainer* frame) override;
    bool BackgroundFrameClearsEffect() const override { return false; }
};

// Slot 40: the media-AI module's background sub-host.
class CVideoBackgroundReplacer_LUM final : public CVideoBackgroundReplacerBase, protected CLumProcess_BGR {
public:
    CVideoBackgroundReplacer_LUM();
    ~CVideoBackgroundReplacer_LUM() override;
    // Mode 0, 1 or 2 (else false before anything is taken); the image bytes
    // are copied when both are given (a negative count is refused); the
    // rate gate holds frames to `frames_per_second`.
    bool Init(int32_t background_mode, const void* image, int32_t bytes, float frames_per_second,
              bool black_until_ready);

private:
    bool EnableEffect() override;
    void SetPicture(IContainer* picture) override;
    com_ptr<IContainer> Replace(IContainer* frame) override;
    bool BackgroundFrameClearsEffect() const override { return true; }
};

// Create a replacer (slot 39) or a media-AI replacer (slot 40) with the
// slots' arguments and answer its IVideoBackgroundReplacer in `out`:
// 0x80000003 for a null `out`, 0x80000002 without memory, 0x80000001 when
// initialisation fails.
ErrorCode CreateVideoBackgroundReplacer(bool black_until_ready, IKplUnknown** out);
ErrorCode CreateVideoBackgroundReplacer_LUM(int32_t background_mode, const void* image, int32_t bytes,
                                            float frames_per_second, bool black_until_ready, IKplUnknown** out);

}  // namespace Orrery
