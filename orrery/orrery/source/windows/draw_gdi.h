// The GDI draw context: the draw context of last resort for windows and the
// one of off-screen rendering. Every frame is composed into a 32-bit memory
// bitmap of the target's size (the back buffer), which Present copies into
// the window. Its pictures each own a 32-bit DIB section of the frame's size,
// convert every uploaded frame into it in software and blit, stretch,
// alpha-blend or transform it into the back buffer.
//
// Threads: no locks; the context and its pictures are used by the thread
// that draws the target, under the renderer's lock. DCs exist only between
// BeginDraw and Present.
#pragma once

#include <cstdint>
#include <memory>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/vproc/video_process.h"
#include "orrery/orrery/source/windows/draw_contracts.h"
#include "orrery/orrery/source/windows/pending_fills.h"
#include "orrery/orrery/source/windows/rect_transforms.h"
#include "orrery/orrery/source/windows/shared_texture_helper.h"

namespace Orrery {

namespace gdi = compat::win::gdi;

class CDrawPic_GDI;

class CDrawCtx_GDI final : public CKplUnknown,
                           public IDrawContext,
                           public IDrawContextGDI,
                           public IDrawContextAccel,
                           public IDrawContext_AlphaMaskSupport,
                           public CVideoProcess {
public:
    // 0 window, 1 window with paced presentation (40 ms after each present),
    // 2 off-screen.
    explicit CDrawCtx_GDI(int32_t kind);
    ~CDrawCtx_GDI() override;

    void SetWindow(compat::win::hwnd window) { window_ = window; }
    void SetTargetRect(const OrreryRect& rect) { rect_ = rect; }
    // Makes the back buffer; true when it exists.
    bool Init();

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetRect(const OrreryRect* rect) override;
    ErrorCode CreatePicture(int32_t format, int32_t color_range, const int32_t size[2], const OrreryRect* source_rect,
                            int32_t update_mode, int32_t processing, IDrawPicture** out) override;
    ErrorCode FillRect(const OrreryRect* rect, const uint8_t rgb[3]) override;
    ErrorCode SetClipRect(const OrreryRect* rect) override;
    ErrorCode BeginDraw() override;
    ErrorCode Present() override;

    HBITMAP CopyBackBuffer(HBITMAP* out) override;

    ErrorCode GetAdapterLuid(uint32_t* high, uint32_t* low) override;
    ErrorCode CreateAccelPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                 const OrreryRect* source_rect, int32_t processing, IDrawPicture** out) override;

    ErrorCode CreateAlphaMaskPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                     const OrreryRect* source_rect, int32_t update_mode, IDrawPicture** out) override;

    // The whole frame, tightly packed, into w x h pixels B, G, R, A. Straight
    // alpha (code 4) is premultiplied on the way, as AlphaBlend reads it.
    bool ConvertFrameToDib(const uint8_t* data, int32_t format, int32_t color_range, int32_t width, int32_t height,
                           uint8_t* dst, int32_t dst_stride);
    // A mapped hardware frame (rows `pitch` apart) into w x h pixels: code 1
    // copies 32-bit rows, code 10 converts NV12 (chroma at pitch x h); other
    // codes do nothing. False only when the NV12 conversion fails.
    bool ConvertMappedFrame(const uint8_t* mapped, uint32_t pitch, int32_t format, int32_t color_range, int32_t width,
                            int32_t height, uint8_t* dst, int32_t dst_stride);
    // The shared-texture helper on the default adapter, made at the first
    // call (null when it cannot be made); held until the context goes.
    ID3d11SharedHandleHelper* SharedHelper();

    int32_t Kind() const { return kind_; }
    gdi::hdc BackDC() const { return back_dc_; }
    gdi::hdc ScratchDC() const { return scratch_dc_; }
    compat::win::hwnd Window() const { return window_; }
    HBITMAP BackBuffer() const { return back_buffer_; }
    // Pictures drawn since BeginDraw (tests and diagnostics).
    int32_t DrawCount() const { return draws_; }
    void CountDraw() { ++draws_; }

    // Opaque fills of the back buffer (the frame's clear, FillRect) wait
    // until something reads or blends with the back buffer, or Present:
    // drawing that writes every pixel of `dst` (within the clip) calls Cover
    // first, any other drawing into the back DC calls SettleFills first.
    void Cover(const OrreryRect& dst);
    void SettleFills();

private:
    ErrorCode MakePicture(std::unique_ptr<CDrawPic_GDI> picture, int32_t format, int32_t color_range,
                          const int32_t size[2], const OrreryRect* source_rect, IDrawPicture** out);
    void ReleaseDCs();
    // The back buffer's device rectangle `r` limited to the buffer and the clip.
    RECT Clipped(const OrreryRect& r) const;

    compat::win::hwnd window_ = nullptr;
    OrreryRect rect_;
    int32_t kind_;
    HBITMAP back_buffer_ = nullptr;
    gdi::dib_section_desc dib_;
    gdi::hdc window_dc_ = nullptr;
    gdi::hdc back_dc_ = nullptr;
    gdi::hdc scratch_dc_ = nullptr;
    int32_t draws_ = 0;
    // Notes a fill of the device rectangle `area` (within the buffer).
    void NoteFill(const RECT& area, uint32_t value);

    CPendingFills fills_;
    bool has_clip_ = false;
    RECT clip_;
    ID3d11SharedHandleHelper* shared_helper_ = nullptr;
};

class CDrawPic_GDI : public CKplUnknown, public IDrawPicture {
public:
    CDrawPic_GDI(CDrawCtx_GDI* context, uint8_t update_mode, bool halftone);
    ~CDrawPic_GDI() override;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    void UpdateData(const uint8_t* data) override { UploadFrame(data); }
    void SetFlags(int32_t) override {}
    void SetDest(const OrreryRect* source, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                 const OrreryRect* destination) override;
    void SetBlend(bool on) override { blend_ = on; }
    void Draw() override { DrawFrame(); }

    // Makes the bitmap (its result is not examined) and stores the creation values.
    bool Init(int32_t format, int32_t color_range, const int32_t size[2], const OrreryRect& valid);

    virtual bool CreateBitmap(const int32_t size[2]);
    virtual bool UploadFrame(const uint8_t* data);
    virtual bool DrawFrame();

    bool Solid() const { return solid_; }
    const XFORM& Transform() const { return transform_; }

protected:
    void DetectSolid();

    uint8_t update_mode_;
    CDrawCtx_GDI* context_;
    bool halftone_;
    int32_t format_ = 0;
    int32_t color_range_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    OrreryRect valid_;
    bool blend_ = false;
    HBITMAP bitmap_ = nullptr;
    gdi::dib_section_desc dib_;
    XFORM transform_;
    OrreryRect source_;
    OrreryRect dest_;
    int32_t rotation_ = 0;
    bool flip_rows_ = false;
    bool flip_columns_ = false;
    uint8_t alpha_ = 255;
    bool solid_ = false;
    uint8_t solid_color_[4] = {0, 0, 0, 0};
};

class CDrawPic_GDI_WithAlphaMask final : public CDrawPic_GDI, public IDrawPicture_AlphaMask {
public:
    CDrawPic_GDI_WithAlphaMask(CDrawCtx_GDI* context, bool halftone) : CDrawPic_GDI(context, 0, halftone) {}

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    void UpdateAlphaMask(const uint8_t* mask) override;
    bool CreateBitmap(const int32_t size[2]) override;
    bool UploadFrame(const uint8_t* data) override;
    bool DrawFrame() override;

private:
    std::unique_ptr<uint8_t[]> colour_;
    std::unique_ptr<uint8_t[]> mask_;
    bool dirty_ = false;
};

// Hardware frames (UpdateData reads the frame reference: shared handle, then
// creation tick) are copied through a CPU-readable staging texture that the
// context's shared-texture helper makes, mapped and converted into the bitmap.
class CDrawPic_GDI_Accel final : public CDrawPic_GDI {
public:
    CDrawPic_GDI_Accel(CDrawCtx_GDI* context, bool halftone) : CDrawPic_GDI(context, 1, halftone) {}
    ~CDrawPic_GDI_Accel() override;
    // The bitmap, the context's helper and the staging texture; true when all three exist.
    bool CreateBitmap(const int32_t size[2]) override;
    bool UploadFrame(const uint8_t* data) override;

private:
    compat::gpu::ID3D11Texture2D* staging_ = nullptr;
};

}  // namespace Orrery
