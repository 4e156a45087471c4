// The key colour of a background and the helper that finds it (factory slot
// 37): a camera frame is turned into a planar RGB picture (upright, as the
// frame is shown) and the background extraction is asked for a key chosen
// automatically, automatically with a stricter test, or at a point.
//
// Threads: the helper has no lock; the elements make one per request.
#pragma once

#include <cstdint>
#include <memory>

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

// 8 bytes: the extraction's settings word (passed back to it unread), the
// key colour one byte per planar RGB plane, and 255.
struct BackgroundColorKey {
    uint32_t settings = 0;
    uint8_t colour[3] = {0, 0, 0};
    uint8_t marker = 0;
};
static_assert(sizeof(BackgroundColorKey) == 8);

class IVideoBackgroundExtractHelper : public IKplUnknown {
public:
    // 0; 0x80000003 for a null frame or key; 0x80000001 when the frame cannot
    // be converted or the extraction finds no key (bytes 0-6 then unchanged).
    virtual ErrorCode DetectKeyColor(IContainer* frame, BackgroundColorKey* key) = 0;
    virtual ErrorCode DetectKeyColorStrict(IContainer* frame, BackgroundColorKey* key) = 0;
    // x and y: fractions of the valid rectangle's width and height, in [0, 1].
    virtual ErrorCode PickKeyColor(IContainer* frame, float x, float y, BackgroundColorKey* key) = 0;

protected:
    ~IVideoBackgroundExtractHelper() = default;
};

// A planar RGB picture: three planes of width x height one after another in
// a 32-byte aligned block, the converted pixels in `rect`.
struct PlanarRgbPicture {
    struct Free {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, Free> block;
    uint32_t width = 0;
    uint32_t height = 0;
    OrreryRect rect;
    const uint8_t* Plane(int i) const { return block.get() + uint64_t{width} * height * static_cast<uint32_t>(i); }
};

// The frame's valid rectangle as an upright planar RGB picture: sides
// rounded up to 16, zero-filled, turned by the frame's rotation. False for
// RGBA32 and unknown formats, other rotations, a picture that does not fit
// its buffer, or a failed conversion or turn.
bool ConvertFrameToPlanarRgb(CVideoProcess& process, IContainer* frame, PlanarRgbPicture* out);

class CVideoBackgroundExtractHelper final : public CKplUnknown,
                                            public IVideoBackgroundExtractHelper,
                                            protected CVideoProcess {
public:
    CVideoBackgroundExtractHelper() = default;
    bool Init() { return true; }

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode DetectKeyColor(IContainer* frame, BackgroundColorKey* key) override;
    ErrorCode DetectKeyColorStrict(IContainer* frame, BackgroundColorKey* key) override;
    ErrorCode PickKeyColor(IContainer* frame, float x, float y, BackgroundColorKey* key) override;

private:
    enum class Request { automatic, strict, point };
    ErrorCode Ask(Request request, IContainer* frame, float x, float y, BackgroundColorKey* key);
};

// A new helper with one reference (the elements' one-call use).
ErrorCode CreateVideoBackgroundExtractHelper(IVideoBackgroundExtractHelper** out);

}  // namespace Orrery
