// CVideoBackgroundExtractor (factory slot 38): puts the person of each camera
// frame in front of a background picture through the background extraction
// (algorithm 14, on the OpenCL path when the runtime has one). It keeps a
// key colour (given, or detected from a frame), a background picture (a
// bitmap or the frames of its background input) and the last camera frame.
// Until a setting gives it something to do, frames pass unchanged; a frame
// it cannot process also passes unchanged.
//
// Threads: frames on the upstream's delivery thread, settings on callers'
// threads; both under the element lock, which is never held while a frame is
// delivered. The first-frame sink is called outside the lock, before
// delivery, on the delivery thread.
#pragma once

#include <cstdint>
#include <memory>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_image_helper.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/bgfx/inner_pins.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/vproc/video_vmk_process.h"

namespace Orrery {

// Told when the first frame after a (re)connection arrives.
class IBackgroundExtractorNotify {
public:
    virtual void OnFirstFrame() = 0;

protected:
    ~IBackgroundExtractorNotify() = default;
};

class IVideoBackgroundExtractor : public IKplUnknown {
public:
    // A key from the last camera frame, returned, not applied; 0x80000001
    // before any frame or when none is found.
    virtual ErrorCode DetectKeyColor(BackgroundColorKey* key) = 0;
    virtual ErrorCode DetectKeyColorStrict(BackgroundColorKey* key) = 0;
    // Null: detect the key from the next processed frame.
    virtual ErrorCode SetKeyColor(const BackgroundColorKey* key) = 0;
    virtual ErrorCode SetBackgroundImage(compat::win::gdi::hbitmap bitmap) = 0;
    // Applied before the next processed frame.
    virtual ErrorCode SetOpenCL(bool enable) = 0;
    virtual ErrorCode GetBackgroundInput(IVideoInput** out) = 0;

protected:
    ~IVideoBackgroundExtractor() = default;
};

class CVideoBackgroundExtractor final : public CBackgroundVideoElement,
                                        public IVideoBackgroundExtractor,
                                        protected CVideoVmkProcess,
                                        private CVideoInnerInput::CCallback {
public:
    CVideoBackgroundExtractor();
    ~CVideoBackgroundExtractor() override;
    // Takes the runtime's shared frame allocator; false without one.
    bool Init(IBackgroundExtractorNotify* sink);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Receive(IContainer* frame) override;

    ErrorCode DetectKeyColor(BackgroundColorKey* key) override;
    ErrorCode DetectKeyColorStrict(BackgroundColorKey* key) override;
    ErrorCode SetKeyColor(const BackgroundColorKey* key) override;
    ErrorCode SetBackgroundImage(compat::win::gdi::hbitmap bitmap) override;
    ErrorCode SetOpenCL(bool enable) override;
    ErrorCode GetBackgroundInput(IVideoInput** out) override;

private:
    ErrorCode OnInnerReceive(IContainer* frame) override;
    void OnConnected() override;
    void OnDisconnected() override;

    ErrorCode Detect(bool strict, BackgroundColorKey* key);
    bool ApplyOpenCL() VANTOR_REQUIRES(lock_);
    bool ApplyKeyColor(IContainer* frame) VANTOR_REQUIRES(lock_);
    bool ApplyBackground(IContainer* frame) VANTOR_REQUIRES(lock_);
    com_ptr<IContainer> Process(IContainer* frame) VANTOR_REQUIRES(lock_);

    com_ptr<IMemoryBufferAllocator> allocator_;
    IBackgroundExtractorNotify* sink_ = nullptr;
    CCriticalSection lock_;
    bool active_ VANTOR_GUARDED_BY(lock_) = false;
    bool key_pending_ VANTOR_GUARDED_BY(lock_) = false;
    std::unique_ptr<BackgroundColorKey> key_ VANTOR_GUARDED_BY(lock_);
    bool opencl_pending_ VANTOR_GUARDED_BY(lock_) = false;
    bool opencl_state_ VANTOR_GUARDED_BY(lock_) = false;
    com_ptr<IContainer> held_frame_ VANTOR_GUARDED_BY(lock_);
    CVideoInnerInput background_input_;
    CVideoBackgroundImageHelper image_helper_;
};

// Creates an extractor (the steps of factory slot 38 after the factory's
// checks) and answers its IVideoBackgroundExtractor in `out`; `notify`
// may be null. 0x80000003 for a null `out`, 0x80000002 without memory,
// 0x80000001 when initialisation fails.
ErrorCode CreateVideoBackgroundExtractor(IBackgroundExtractorNotify* notify, IKplUnknown** out);

}  // namespace Orrery
