// The virtual-background extractor: the background of camera frames replaced
// by a picture in one step, keyed by a background-extraction key (given at
// creation, or detected from the first frame) through the background
// extraction (algorithm 14, on the OpenCL path when there is one). The
// virtual-background gamer builds it for its classic scene with eraser kind
// 0; no factory slot does.
//
// Until a background picture is set, and whenever a step fails, frames are
// dropped (0x80000001); the OpenCL switch and the key are applied with the
// first frames and retried until each succeeds.
//
// Threads: frames on the delivering thread (the processing base, the key and
// the switch are its); SetBackgroundImage on any thread, serialised with the
// preparation of the background by the image lock.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_image_helper.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/vproc/video_vmk_process.h"

namespace Orrery {

class IVirtualBackgroundExtractor : public IKplUnknown {
public:
    // The frame becomes the background picture (prepared per camera frame);
    // 0, or 0x80000003 for null.
    virtual ErrorCode SetBackgroundImage(IContainer* frame) = 0;

protected:
    ~IVirtualBackgroundExtractor() = default;
};

// A new extractor's IVirtualBackgroundExtractor (one reference): `key` is
// copied when given; `opencl` is the OpenCL switch applied at the first
// frame. 0x80000003 for a null out, 0x80000002 without memory.
ErrorCode CreateVirtualBackgroundExtractor(const BackgroundColorKey* key, uint8_t opencl,
                                           IVirtualBackgroundExtractor** out);

class CVirtualBackgroundExtractor final : public CBackgroundVideoElement,
                                          public IVirtualBackgroundExtractor,
                                          private CVideoVmkProcess {
public:
    CVirtualBackgroundExtractor();
    ~CVirtualBackgroundExtractor() override;
    bool Init(const BackgroundColorKey* key, uint8_t opencl);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0 after delivery; 0x80000003 for a frame that is not a valid frame in
    // memory; 0x80000001 when the frame is dropped.
    ErrorCode Receive(IContainer* frame) override;
    ErrorCode SetBackgroundImage(IContainer* frame) override;

private:
    bool ApplySwitch();
    bool ApplyKey(IContainer* frame);
    bool ApplyBackground(IContainer* frame);
    com_ptr<IContainer> Extract(IContainer* frame);

    // The delivering thread's:
    bool has_key_ = false;
    BackgroundColorKey key_;
    uint8_t opencl_ = 0;
    bool switch_pending_ = true;
    bool key_pending_ = true;
    com_ptr<IMemoryBufferAllocator> allocator_;  // made on the first extraction
    // Under the image lock:
    CCriticalSection image_lock_;
    CVideoBackgroundImageHelper image_helper_;
    bool image_set_ = false;
};

}  // namespace Orrery
