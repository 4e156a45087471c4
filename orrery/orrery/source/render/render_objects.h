// Render objects: the retained drawables of a render context. Each keeps the
// container it shows and the parameters it last applied, and turns them into
// one draw picture of the context's draw context: pixels are uploaded only
// when the buffer changed, the destination is set only when a rectangle,
// rotation, mirror flag or alpha changed, and the draw picture is re-created
// only when the shape of the input changed.
//
// Made by a Windows render context, an object registers in the context's
// object list (pictures, frames or colours) and releases its draw picture
// when the context asks before a device reset; the next setter makes it again.
//
// Threads: no locks; used under the owning renderer's lock on the drawing thread.
#pragma once

#include <cstdint>

#include "common/platform/util/h/pixel_format.h"

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/render/render_interfaces.h"

namespace Orrery {

class CRenderContext;

// The layout a frame's picture is shown as: frames' BGRA is drawn opaque (bgrx32).
kpl::pixel_format ShownLayout(kpl::pixel_format layout);
// Draw formats of frame pixel formats (VideoFormat); -1 for the others.
int32_t DrawFormatOfFrame(int32_t pixel_format);
// Draw formats of overlay picture pixel formats; -1 for the others.
int32_t DrawFormatOfPicture(int32_t pixel_format);
// Colour parameter of a frame's colour-range flag: 0 gives 2, 1 gives 1, other 0.
int32_t ColorParamOfRange(int32_t range);

// The common part: context, list registration, the draw picture.
class CRenderObjectBase : public IRenderObjWin {
public:
    CRenderObjectBase(CRenderContext* context, int32_t list);
    virtual ~CRenderObjectBase();
    void ReleaseDeviceObjects() override { picture_.reset(); }
    bool RestoreDeviceObjects() override { return true; }
    IDrawPicture* DrawPicture() const { return picture_.get(); }

protected:
    CRenderContext* context_;
    int32_t list_;
    com_ptr<IDrawPicture> picture_;
};

class CRenderFrame : public CKplUnknown, public IRenderFrame2, public CRenderObjectBase {
public:
    explicit CRenderFrame(CRenderContext* context);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Draw() override;
    ErrorCode SetFrame(IContainer* frame, bool blend, bool flip_vertical, bool mirror_horizontal,
                       const OrreryRect* src, const OrreryRect* dst) override;
    ErrorCode Clear() override;
    // Frame2 only; a plain frame answers 0x80000001.
    ErrorCode SetFrameWithMask(IContainer* frame, IMemoryBuffer* mask, uint32_t mask_offset, bool flip_vertical,
                               bool mirror_horizontal, const OrreryRect* src, const OrreryRect* dst) override;

    // How often each step ran (tests of the change rules).
    struct Counters {
        int32_t creates = 0, uploads = 0, dests = 0, blends = 0;
    };
    const Counters& Steps() const { return steps_; }

protected:
    virtual bool CreateDrawPicture(int32_t format, int32_t color_param, const int32_t size[2], const OrreryRect* rect,
                                   int32_t variant, int32_t kind, IDrawPicture** out);
    ErrorCode Apply(IContainer* frame, bool blend, bool force_blend_on, bool flip_vertical, bool mirror_horizontal,
                    const OrreryRect* src, const OrreryRect* dst, bool* recreated);

    com_ptr<IContainer> frame_;
    bool flip_vertical_ = false;
    bool mirror_horizontal_ = false;
    OrreryRect src_;
    OrreryRect dst_;
    bool blend_ = false;
    bool is_frame2_ = false;
    Counters steps_;
};

class CRenderFrame2 final : public CRenderFrame {
public:
    explicit CRenderFrame2(CRenderContext* context) : CRenderFrame(context) { is_frame2_ = true; }
    ErrorCode Clear() override;
    ErrorCode SetFrameWithMask(IContainer* frame, IMemoryBuffer* mask, uint32_t mask_offset, bool flip_vertical,
                               bool mirror_horizontal, const OrreryRect* src, const OrreryRect* dst) override;

protected:
    bool CreateDrawPicture(int32_t format, int32_t color_param, const int32_t size[2], const OrreryRect* rect,
                           int32_t variant, int32_t kind, IDrawPicture** out) override;

private:
    com_ptr<IMemoryBuffer> mask_;
    uint32_t mask_offset_ = 0;
};

class CRenderPicture final : public CKplUnknown, public IRenderPicture, public CRenderObjectBase {
public:
    explicit CRenderPicture(CRenderContext* context);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Draw() override;
    ErrorCode SetPicture(IContainer* picture, bool blend, uint8_t alpha, const OrreryRect* src,
                         const OrreryRect* dst) override;
    ErrorCode Clear() override;

private:
    com_ptr<IContainer> picture_container_;
    uint8_t alpha_ = 255;
    OrreryRect src_;
    OrreryRect dst_;
    bool blend_ = false;
};

class CRenderColor final : public CKplUnknown, public IRenderColor, public CRenderObjectBase {
public:
    explicit CRenderColor(CRenderContext* context);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Draw() override;
    ErrorCode SetColor(const OrreryColor* color, bool blend, const OrreryRect* dst) override;
    ErrorCode Clear() override;

private:
    void Upload();
    OrreryColor color_;
    OrreryRect dst_;
    bool blend_ = false;
};

// One class serves plain and Windows render contexts alike: made by a Windows
// context an object registers in the context's object list (the registry is
// null elsewhere), so the Windows classes are these classes.
using CRenderFrameWin = CRenderFrame;
using CRenderFrame2Win = CRenderFrame2;
using CRenderPictureWin = CRenderPicture;
using CRenderColorWin = CRenderColor;

}  // namespace Orrery
