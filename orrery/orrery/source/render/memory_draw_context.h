// The memory render context: render objects paint a scene into an I420
// canvas in memory instead of a window, and the canvas is taken out as a
// frame.
//
//   CMemoryDrawCtx_I420   the draw context owning the canvas (plain I420, no
//                         row gaps, even size); BeginDraw starts a new canvas
//                         from the recycling allocator; its pictures
//                         (memory_pictures.h) put pixels on it through
//                         CopyScaled, BlendScaled, FillColor and BlendColor
//   CMemoryRenderContext  a render context over one such draw context
//
// Threads: used on the owning renderer's thread under its lock. A draw
// context must outlive the pictures it made (they keep a plain pointer).
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/render/render_context.h"
#include "orrery/orrery/source/vproc/video_process.h"
#include "orrery/orrery/source/windows/draw_contracts.h"

namespace Orrery {

inline constexpr IID IID_IMemoryDrawContext{
    0xF0336BDF, 0x45E7, 0x4C79, {0x91, 0x79, 0x6D, 0x80, 0xB5, 0x1C, 0xBD, 0x25}};
inline constexpr IID IID_IMemoryRenderContext{
    0xD12824DF, 0x542F, 0x4343, {0xBC, 0xBA, 0x4B, 0x49, 0xBC, 0xC3, 0x63, 0x06}};

class IMemoryDrawContext : public IKplUnknown {
public:
    // A new, unlocked frame holding the canvas (I420, range 0, its size);
    // 0x80000001 without a canvas.
    virtual ErrorCode GetFrame(IContainer** out) = 0;

protected:
    ~IMemoryDrawContext() = default;
};

class IMemoryRenderContext : public IKplUnknown {
public:
    virtual ErrorCode GetFrame(IContainer** out) = 0;

protected:
    ~IMemoryRenderContext() = default;
};

class CMemoryDrawCtx_I420 final : public CKplUnknown,
                                  public IDrawContext,
                                  public IMemoryDrawContext,
                                  private CVideoProcess {
public:
    // IDrawContext with one reference. 0x80000003 for null `out`.
    static ErrorCode Create(const OrreryRect* rect, IDrawContext** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // The canvas keeps its size until the next BeginDraw.
    ErrorCode SetRect(const OrreryRect* rect) override;
    // Formats 1 to 14, variants 0 and 1, kinds 0 to 4 (else 0x80000003); a
    // rectangle the picture class refuses 0x80000001.
    ErrorCode CreatePicture(int32_t format, int32_t color_range, const int32_t size[2], const OrreryRect* source_rect,
                            int32_t update_mode, int32_t processing, IDrawPicture** out) override;
    // The canvas is painted only through pictures.
    ErrorCode FillRect(const OrreryRect*, const uint8_t*) override { return err::ok; }
    ErrorCode SetClipRect(const OrreryRect* rect) override;
    // A new canvas of the target size rounded down to even (none when a side
    // is 0); its bytes are not cleared.
    ErrorCode BeginDraw() override;
    ErrorCode Present() override { return err::ok; }
    ErrorCode GetFrame(IContainer** out) override;

    // ---- what the pictures draw with. `buffer` holds an I420 picture with
    // planes of planeSize (U after Y, V a quarter later; BlendScaled also
    // an alpha plane after V). Rectangles are even and inside their pictures.
    bool CopyScaled(const uint8_t* buffer, const uint32_t planeSize[2], const OrreryRect& src, const OrreryRect& dst);
    bool BlendScaled(const uint8_t* buffer, const uint32_t planeSize[2], const OrreryRect& src, const OrreryRect& dst);
    bool FillColor(uint8_t y, uint8_t u, uint8_t v, const OrreryRect& dst);
    bool BlendColor(uint8_t y, uint8_t u, uint8_t v, uint8_t a, const OrreryRect& dst);

    // The clip rectangle within the canvas (empty without a canvas or clip).
    OrreryRect Clip() const;
    uint32_t CanvasWidth() const { return canvas_w_; }
    uint32_t CanvasHeight() const { return canvas_h_; }

private:
    CMemoryDrawCtx_I420() = default;
    ~CMemoryDrawCtx_I420() override;
    IMemoryBufferAllocator* Allocator();
    bool InsideCanvas(const OrreryRect& dst) const;
    // Blends an I420 picture with alpha (dst size, pitches dst width) over dst.
    bool BlendOver(const uint8_t* y, const uint8_t* u, const uint8_t* v, const uint8_t* a, const OrreryRect& dst);

    OrreryRect target_{0, 0, 0, 0};
    OrreryRect clip_{0, 0, 0, 0};
    com_ptr<IMemoryBufferAllocator> allocator_;
    com_ptr<IMemoryBuffer> canvas_;
    uint8_t* pixels_ = nullptr;
    uint32_t canvas_w_ = 0;
    uint32_t canvas_h_ = 0;
};

class CMemoryRenderContext final : public CRenderContext, public IMemoryRenderContext {
public:
    // IRenderContext with one reference. 0x80000003 for null `out`,
    // 0x80000001 when the draw context cannot be made.
    static ErrorCode Create(const OrreryRect* rect, IRenderContext** out);

    // IRenderContext, IMemoryRenderContext and IKplUnknown (no accelerated part).
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode GetFrame(IContainer** out) override;

private:
    CMemoryRenderContext() = default;
    ~CMemoryRenderContext() override = default;
};

}  // namespace Orrery
