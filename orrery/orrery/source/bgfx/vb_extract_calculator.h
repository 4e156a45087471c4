// The virtual-background extract calculator (factory slot 60): a
// pass-through element in the camera path (an aggregated frame grabber gives
// it its pins) that keeps the newest frame and, when asked, computes from it
// the background-extraction key the virtual-background extractor and the
// erasers take (a new key-colour helper's strict detection each time).
//
// Threads: the frame callback (on the delivering thread) and Calculate (on
// the caller's) meet under the element's lock; a computation holds it, so
// the frame path waits meanwhile.
#pragma once

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/elements/video_grabbers.h"

namespace Orrery {

class IVirtualBackgroundExtractCalculator : public IKplUnknown {
public:
    // 0 with `*key` filled from the newest frame; 0x80000001 before any frame,
    // for a null key or when no key is found.
    virtual ErrorCode Calculate(BackgroundColorKey* key) = 0;

protected:
    ~IVirtualBackgroundExtractCalculator() = default;
};

class CVirtualBackgroundExtractCalculator final : public CKplUnknown,
                                                  public IVirtualBackgroundExtractCalculator,
                                                  private IVideoFrameCB_RealTime {
public:
    CVirtualBackgroundExtractCalculator();
    ~CVirtualBackgroundExtractCalculator() override;
    // Makes the grabber; false when it cannot be made.
    bool Init();

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Calculate(BackgroundColorKey* key) override;

private:
    uint32_t OnVideoFrameCB(IContainer* frame, IContainer** replacement) override;

    IKplUnknown* grabber_ = nullptr;  // the grabber's own unknown, one reference
    CCriticalSection lock_;
    com_ptr<IContainer> newest_;  // under the lock
};

// Creates a calculator (the steps of slot 60) and answers its
// IVirtualBackgroundExtractCalculator in `out`: 0x80000003 for a null
// `out`, 0x80000002 without memory, 0x80000001 when the grabber cannot be
// created.
ErrorCode CreateVirtualBackgroundExtractCalculator(IKplUnknown** out);

}  // namespace Orrery
