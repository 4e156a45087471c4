// The application-share background handler (factory slot 54): the shared
// screen becomes the camera's background. AS frames come in on IASInput and
// leave on IASOutput, copied and tagged with their sequence number under
// key::as_mix_value; the newest one, made I420, is kept as the AS picture.
// Camera frames come in on IVideoInput and leave on IVideoOutput: once a
// region of the AS picture is set (and, for the extraction engine, a key
// colour), each is replaced by the composite that the engine makes of the
// camera's person and the AS picture, carrying the person mask as a mask
// record (as_background_records.h) for the AS mixers; any failure delivers
// the camera frame unchanged.
//
// Engines: 0 the background extraction of the image-processing library
// (algorithm 14, with the key colour), 1 the media-AI module's segmentation.
//
// Threads: AS frames and camera frames usually arrive on different threads;
// both meet under the state lock, which also guards the settings (callers'
// threads). The AS frame converter is used on the AS thread only. The output
// locks are taken only after the state lock is left.
#pragma once

#include <cstdint>
#include <memory>

#include "compat/kernel/thread_annotations.h"
#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/elements/as_frame_helper.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class IVirtualASBackgroundHandler : public IKplUnknown {
public:
    // Maps `region` into the AS picture and keeps it: 0; 0x80000003 for null;
    // 0x80000001 before the first AS frame or when it cannot be mapped.
    virtual ErrorCode SetRegion(const OrreryRect* region) = 0;
    // The region and 0; zeros and 1 before a region is set; 0x80000003 for null.
    virtual ErrorCode GetRegion(OrreryRect* region) = 0;
    // 0x80000003 for a kind other than 0 or 1; a mode outside 0..2 or the
    // current kind change nothing (0). Else a new engine of that kind: 0, or
    // 0x80000001 when the image bytes cannot be copied (the engine stays,
    // without them).
    virtual ErrorCode SetEngine(int32_t engine_kind, int32_t background_mode, const void* image_bytes,
                                int32_t byte_count) = 0;
    // A copy of the key, or (null) the key detected from the next camera
    // frame. 0.
    virtual ErrorCode SetKeyColor(const BackgroundColorKey* key) = 0;

protected:
    ~IVirtualASBackgroundHandler() = default;
};

class CVirtualASBackgroundHandler final : public CKplUnknown,
                                          public IVirtualASBackgroundHandler,
                                          public IASInput,
                                          public IASInputGuard,
                                          public IASOutput,
                                          private CVideoProcess {
public:
    CVirtualASBackgroundHandler();
    ~CVirtualASBackgroundHandler() override;
    // Engine kind 0 or 1, mode 0 to 2; kind 1 takes the mode and a copy of
    // the bytes (false when that fails).
    bool Init(uint32_t engine_kind, uint32_t background_mode, const void* image_bytes, int32_t byte_count);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetRegion(const OrreryRect* region) override;
    ErrorCode GetRegion(OrreryRect* region) override;
    ErrorCode SetEngine(int32_t engine_kind, int32_t background_mode, const void* image_bytes,
                        int32_t byte_count) override;
    ErrorCode SetKeyColor(const BackgroundColorKey* key) override;

    // AS pins.
    ErrorCode ReceiveCursorData(IContainer* cursor) override;
    ErrorCode ReceiveASData(IContainer* frame) override;
    ErrorCode OnConnect() override { return as_guard_.OnConnect(); }
    ErrorCode OnDisconnect() override { return as_guard_.OnDisconnect(); }
    ErrorCode Connect(IASInput* input) override { return as_out_.Connect(input); }
    ErrorCode Disconnect() override { return as_out_.Disconnect(); }
    ErrorCode GetConnectedInput(IASInput** out) override { return as_out_.GetConnectedInput(out); }

    // The camera frame: 0x80000003 unless it is a valid frame in memory;
    // else the composite or the frame itself is delivered, 0.
    ErrorCode ReceiveCamera(IContainer* frame);

private:
    // The segmentation engines: what both do with the AS picture, then
    // engine 0 (the background extraction with a key colour) and engine 1
    // (the media-AI module).
    class Engine;
    class CBackgroundExtractApi;
    class CBackgroundReplace_LUM_Api;

    // The video pins: a second set of the same interfaces cannot share the
    // object, so they answer through this member (counted on the handler).
    class VideoPins final : public IVideoInput, public IVideoInputGuard, public IVideoOutput {
    public:
        explicit VideoPins(CVirtualASBackgroundHandler& owner) : owner_(owner) {}
        ErrorCode QueryInterface(const IID& iid, void** out) override { return owner_.QueryInterface(iid, out); }
        uint32_t AddRef() override { return owner_.AddRef(); }
        uint32_t Release() override { return owner_.Release(); }
        ErrorCode Receive(IContainer* frame) override { return owner_.ReceiveCamera(frame); }
        ErrorCode OnConnect() override { return guard_.OnConnect(); }
        ErrorCode OnDisconnect() override { return guard_.OnDisconnect(); }
        ErrorCode Connect(IVideoInput* input) override { return output_.Connect(input); }
        ErrorCode Disconnect() override { return output_.Disconnect(); }
        ErrorCode GetConnectedInput(IVideoInput** out) override { return output_.GetConnectedInput(out); }
        CBackgroundOutput& Output() { return output_; }

    private:
        CVirtualASBackgroundHandler& owner_;
        CVideoInputGuard guard_;
        CBackgroundOutput output_;
    };
    // The AS guard drops the AS picture when its upstream leaves.
    class ASGuard final : public CASInputGuard {
    public:
        explicit ASGuard(CVirtualASBackgroundHandler& owner) : owner_(owner) {}

    private:
        void OnDisconnected() override;
        CVirtualASBackgroundHandler& owner_;
    };

    bool MakeEngine(int32_t kind) VANTOR_REQUIRES(state_lock_);
    bool EnsurePools() VANTOR_REQUIRES(state_lock_);
    void DropASPicture();

    ASGuard as_guard_{*this};
    CASOutput as_out_;
    VideoPins video_{*this};
    CAsFrameHelper converter_;  // the AS thread's

    CCriticalSection state_lock_;
    com_ptr<IContainer> as_picture_ VANTOR_GUARDED_BY(state_lock_);
    bool has_region_ VANTOR_GUARDED_BY(state_lock_) = false;
    OrreryRect region_ VANTOR_GUARDED_BY(state_lock_);
    bool has_key_setting_ VANTOR_GUARDED_BY(state_lock_) = false;
    std::unique_ptr<BackgroundColorKey> key_ VANTOR_GUARDED_BY(state_lock_);
    int32_t engine_kind_ VANTOR_GUARDED_BY(state_lock_) = 0;
    std::unique_ptr<Engine> engine_ VANTOR_GUARDED_BY(state_lock_);
    // composites, made on first use
    com_ptr<IMemoryBufferAllocator> picture_pool_ VANTOR_GUARDED_BY(state_lock_);
    // mask records, made on first use
    com_ptr<IMemoryBufferAllocator> mask_pool_ VANTOR_GUARDED_BY(state_lock_);
};

// Creates a handler (the steps of slot 54) and answers its
// IVirtualASBackgroundHandler in `out`: 0x80000003 for a null `out`,
// 0x80000002 without memory, 0x80000001 when initialisation fails.
ErrorCode CreateVirtualASBackgroundHandler(uint32_t engine_kind, uint32_t background_mode, const void* image_bytes,
                                           int32_t byte_count, IKplUnknown** out);

}  // namespace Orrery
