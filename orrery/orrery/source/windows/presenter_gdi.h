// The presenter that needs no graphics device: the frame is converted in
// software into a 32-bit DIB section (only its dirty rectangles, unless the
// buffer was rebuilt), then picture, background, overlay pictures and cursor
// are composed with GDI blits in a second, target-sized DIB section, which is
// copied to the window.
//
// Threads: like every presenter, used from one thread at a time; the window
// DC may be taken from any thread.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/windows/presenter_base.h"

namespace Orrery {

class CRenderObject_GDI : public CRenderObjectBaseImp {
public:
    CRenderObject_GDI(compat::win::hwnd window, IFrameConverter* converter);
    ~CRenderObject_GDI() override;

    // Both answer 1: a missing window DC, buffer or a converter failure only
    // leaves the window unpainted for that call.
    int32_t Draw(const RenderFrameDesc* frame, const OrreryRect* dirty, uint32_t count,
                 const int32_t* cursorSpace) override;
    int32_t Redraw() override;
    void ReleaseDeviceObjects() override;
    void ReleaseOverlayResources(OverlayRecord* record) override;
    void ReleaseCursorResources(CursorRecord* record) override;

private:
    // A memory DC with a DIB section selected into it.
    struct DibBuffer {
        compat::win::gdi::hdc dc = nullptr;
        compat::win::gdi::hgdiobj first = nullptr;  // the bitmap the DC came with
        compat::win::gdi::hbitmap dib = nullptr;
        compat::win::gdi::dib_section_desc desc;
    };

    bool EnsureDC(compat::win::gdi::hdc reference, DibBuffer* buffer);
    bool EnsureBackBuffer(compat::win::gdi::hdc window_dc);
    // False when no frame buffer could be made; `full` says the whole
    // picture must be converted.
    bool EnsureFrameBuffer(compat::win::gdi::hdc window_dc, const RenderFrameDesc& frame, bool* full);
    bool ConvertDirtyRects(const RenderFrameDesc& frame, const OrreryRect* rects, uint32_t count);
    void EnsureCursorIcon();
    void DrawCursor(const RenderFrameDesc& frame, const int32_t* cursorSpace);
    void FillBackground(compat::win::gdi::hdc dc, const OrreryRect& rect);
    void DrawOverlays(compat::win::gdi::hdc dc, const OrreryRect& target);
    // The bitmap to draw for an overlay with its source and destination;
    // false when the overlay cannot be drawn.
    bool PrepareOverlay(OverlayRecord& record, const OrreryRect& target, compat::win::gdi::hbitmap* bitmap,
                        OrreryRect* source, OrreryRect* destination);
    void ReleaseFrameBuffer();
    void ReleaseBackBuffer();
    void Release(DibBuffer* buffer);
    // The target's size with origin (0, 0): the back buffer's own space.
    OrreryRect TargetSpace() const;

    DibBuffer back_;
    DibBuffer frame_;
    OrreryRect aligned_;  // the picture inside the frame buffer
};

// Drawn into a DIB section: stretches with BitBlt or StretchBlt (negative
// extents mirror), both SRCCOPY.
bool StretchOrBlt(compat::win::gdi::hdc dc, const OrreryRect& destination, compat::win::gdi::hdc source_dc,
                  const OrreryRect& source);

// A 32-bit bottom-up DIB section of |width| x |height| holding the bitmap
// stretched (and mirrored for negative sizes); a source without alpha gets
// opaque alpha. Null on failure.
compat::win::gdi::hbitmap MakeScaledBitmap(compat::win::gdi::hbitmap bitmap, int32_t width, int32_t height);

// The GDI back-end of the presenter factories; never fails but for memory.
CRenderObject* MakeGdiPresenter(compat::win::hwnd window, IFrameConverter* converter, const PresenterOptions& options);

}  // namespace Orrery
