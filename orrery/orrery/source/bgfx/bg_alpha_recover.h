// The alpha recover: gives an I420 frame back the person mask that a stage
// in front of it dropped. A composite hands it the format-13 frame (I420 then
// a full-size alpha plane) as the alpha source, pushes that frame through its
// stage (a fixed mixer or a blur, which deliver plain I420), and the alpha
// recover joins the stage's colour planes with the source's alpha plane into
// a format-13 frame again.
//
// The element wraps a frame grabber (aggregated, with this object as its
// owner): the grabber's pins answer IVideoInput, IVideoInputGuard and
// IVideoOutput; a frame the join refuses is dropped.
//
// Threads: no lock. SetAlphaFrame and the frames come from one thread (the
// composite sets the source, pushes the frame and clears the source on the
// thread that delivered the frame to it).
#pragma once

#include <cstdint>

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/elements/video_grabbers.h"

namespace Orrery {

class IVideoAlphaRecover : public IKplUnknown {
public:
    // A null frame clears the source; a frame of another format than 13 is
    // refused with 0x80000003 and the source stays; otherwise 0.
    virtual ErrorCode SetAlphaFrame(IContainer* frame) = 0;

protected:
    ~IVideoAlphaRecover() = default;
};

class CVideoAlphaRecover final : public CKplUnknown, public IVideoAlphaRecover, private IVideoFrameCB_RealTime {
public:
    // Its IVideoAlphaRecover with one reference: 0x80000003 for a null `out`,
    // 0x80000002 without memory, 0x80000001 when the grabber cannot be made.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode SetAlphaFrame(IContainer* frame) override;

    // The join of one I420 frame with the source's alpha plane (what the
    // grabber asks per frame): 0 and a new locked format-13 frame in `*out`;
    // 0x80000003 without a source or for frames that do not match (nothing
    // written); 0x80000002 without a buffer.
    uint32_t OnVideoFrameCB(IContainer* frame, IContainer** out) override;

private:
    CVideoAlphaRecover() = default;
    ~CVideoAlphaRecover() override;

    IKplUnknown* grabber_ = nullptr;  // the aggregated grabber's own unknown, one reference
    com_ptr<IMemoryBufferAllocator> allocator_;
    com_ptr<IContainer> source_;
};

// Creates an alpha recovery element and answers its IVideoAlphaRecover.
ErrorCode CreateVideoAlphaRecover(IKplUnknown** out);

}  // namespace Orrery
