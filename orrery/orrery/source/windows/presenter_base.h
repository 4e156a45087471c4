// The per-window presenters' common part: the presenter interface, the
// records that cross it (frame, overlay, cursor), the base implementation
// (window, layout settings, dirty-area tracker, overlay pictures, cursor), the
// render settings the presenter factories read, and the factories.
//
// Threads: a presenter has no lock; the caller serialises every call to one
// presenter. The factories and settings queries may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "compat/window/gdi/gdi.h"
#include "compat/window/region.h"
#include "compat/window/types.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/windows/presenter_layout.h"

namespace Orrery {

class IFrameConverter;

// A frame handed to Draw. Rows of every plane are `width` pixels apart as the
// format's layout says; `valid` is the part of the buffer that is the picture.
struct RenderFrameDesc {
    const uint8_t* data = nullptr;
    uint32_t format = 0;       // presfmt
    uint32_t color_range = 0;  // 1 limited range, else full range
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bottom_up = 0;
    OrreryRect valid;
    int32_t rotation = 0;
    int32_t luma_doubling = 0;
};

// Flags bits 0-3 anchor the offsets (OverlayPlacement); 0x10 hides the picture.
struct RenderOverlayDesc {
    compat::win::gdi::hbitmap bitmap = nullptr;
    uint32_t flags = 0;
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    uint8_t alpha = 255;
};
inline constexpr uint32_t kOverlayHidden = 0x10;

// A cursor image; the bits stay the caller's and must stay readable while
// the shape id is set. 32 bits per pixel: BGRA rows in `xor_bits`; 1 bit per
// pixel: AND and XOR masks of `row_bytes` each per row.
struct RenderCursorShape {
    void* instance = nullptr;
    uint32_t id = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t row_bytes = 0;
    uint8_t planes = 1;
    uint8_t bits_pixel = 32;
    const uint8_t* and_mask = nullptr;
    const uint8_t* xor_bits = nullptr;
};

// What a presenter builds on its device for an overlay or the cursor.
class PresenterDeviceRecord {
public:
    virtual ~PresenterDeviceRecord() = default;
};

struct OverlayRecord {
    RenderOverlayDesc desc;
    std::unique_ptr<PresenterDeviceRecord> device;
};

struct CursorRecord {
    RenderCursorShape shape;
    OrreryRect position;
    std::unique_ptr<PresenterDeviceRecord> device;
};

// Presenter operations answer 1 for done (also when nothing was drawn) and 0
// for failure.
class CRenderObject {
public:
    virtual ~CRenderObject() = default;
    virtual int32_t Draw(const RenderFrameDesc* frame, const OrreryRect* dirty, uint32_t count,
                         const int32_t* cursorSpace) = 0;
    virtual int32_t Redraw() = 0;
    virtual void ReleaseDeviceObjects() = 0;
    virtual void SetBgClr(uint32_t colour) = 0;
    virtual void SetScaleMode(int32_t fit, int32_t overflow) = 0;
    virtual void SetScrollOffset(const int32_t pos[2]) = 0;
    virtual void SetScaleFactor(float factor) = 0;
    virtual void SetLayoutCallback(LayoutCallback callback, void* context) = 0;
    virtual void SetMirror(int32_t vertical, int32_t horizontal) = 0;
    virtual void SetPic(uint32_t id, const RenderOverlayDesc* desc) = 0;
    virtual void DelPic(uint32_t id) = 0;
    virtual void SetCursor(const RenderCursorShape* shape, const OrreryRect* position) = 0;
    virtual void DelCursor() = 0;
    virtual void SetHighQualityScaling(int32_t on) = 0;
    virtual int32_t SetTargetRect(const OrreryRect* rect) = 0;
    virtual int32_t IsAccelerated() = 0;
    virtual void GetMaxTextureSize(int32_t out[2]) = 0;
    virtual bool GetLayout(const int32_t pictureSize[2], int32_t outTargetSize[2], OrreryRect* outSource,
                           OrreryRect* outDest) = 0;
    virtual void ReleaseOverlayResources(OverlayRecord* record) = 0;
    virtual void ReleaseCursorResources(CursorRecord* record) = 0;
};

// The dirty area of the current picture, in picture coordinates: either one
// update rectangle or a region, never both.
class CUpdateTracker {
public:
    void SetClientRect(const OrreryRect& rect);
    void AddUpdateRects(const OrreryRect* rects, uint32_t count);
    // The tracker keeps the array; null when count is 0.
    const OrreryRect* GetUpdateRects(uint32_t* count, OrreryRect* bounds);
    void ResetUpdateRegion();

    const compat::win::rect& Bounds() const { return bounds_; }

private:
    std::unique_ptr<OrreryRect[]> cache_;
    uint32_t capacity_ = 0;
    compat::win::rect bounds_;
    std::unique_ptr<compat::win::region> region_;
    compat::win::rect update_;
};

class CRenderObjectBaseImp : public CRenderObject {
public:
    CRenderObjectBaseImp(compat::win::hwnd window, IFrameConverter* converter);
    ~CRenderObjectBaseImp() override;

    void ReleaseDeviceObjects() override { tracker_.ResetUpdateRegion(); }
    void SetBgClr(uint32_t colour) override { background_ = colour; }
    void SetScaleMode(int32_t fit, int32_t overflow) override;
    void SetScrollOffset(const int32_t pos[2]) override;
    void SetScaleFactor(float factor) override { layout_.scale_factor = factor; }
    void SetLayoutCallback(LayoutCallback callback, void* context) override;
    void SetMirror(int32_t vertical, int32_t horizontal) override;
    void SetPic(uint32_t id, const RenderOverlayDesc* desc) override;
    void DelPic(uint32_t id) override;
    void SetCursor(const RenderCursorShape* shape, const OrreryRect* position) override;
    void DelCursor() override;
    void SetHighQualityScaling(int32_t) override {}
    int32_t SetTargetRect(const OrreryRect* rect) override;
    int32_t IsAccelerated() override { return 0; }
    void GetMaxTextureSize(int32_t out[2]) override;
    bool GetLayout(const int32_t pictureSize[2], int32_t outTargetSize[2], OrreryRect* outSource,
                   OrreryRect* outDest) override;

    // Releases every overlay's device record in id order; clear 1 also
    // forgets the overlays.
    void ReleaseObjects(int32_t clear);

    compat::win::hwnd Window() const { return window_; }
    IFrameConverter* Converter() const { return converter_; }
    CUpdateTracker& Tracker() { return tracker_; }
    const OrreryRect& TargetRect() const { return target_; }
    uint32_t Background() const { return background_; }
    const LayoutParams& Layout() const { return layout_; }
    int32_t VerticalMirror() const { return mirror_vertical_; }
    int32_t HorizontalMirror() const { return mirror_horizontal_; }
    std::map<uint32_t, OverlayRecord>& Overlays() { return overlays_; }
    CursorRecord* Cursor() { return cursor_.get(); }

protected:
    compat::win::hwnd window_;
    IFrameConverter* converter_;
    CUpdateTracker tracker_;
    std::map<uint32_t, OverlayRecord> overlays_;
    OrreryRect target_;
    uint32_t background_ = 0;
    LayoutParams layout_;
    int32_t mirror_vertical_ = 0;
    int32_t mirror_horizontal_ = 0;
    std::unique_ptr<CursorRecord> cursor_;
};

// The render settings the presenter factories read.
bool IsGdiRenderMethodForced();
int32_t ShouldTryD3d11();
bool IsMipmapEnabled();
bool IsDccUpsampleEnabled();
bool IsCustomBltEnabled();
bool IsRemoteSession();
// The same machine query as the draw-API choice's IsWindowsVistaOrGreater.
bool IsWindowsVistaOrLater();

// Options of a Direct3D presenter, fixed at construction.
struct PresenterOptions {
    int32_t mipmap = 0;
    int32_t custom_downscale = 0;
    int32_t luma_doubling = 0;
};

// A presenter back-end: constructs and validates one presenter, or answers
// null. The Direct3D 11 presenter, the Direct3D 9Ex and 9 presenters and the
// GDI presenter install theirs; an unset maker is a candidate that fails.
using PresenterMaker = CRenderObject* (*)(compat::win::hwnd window, IFrameConverter* converter,
                                          const PresenterOptions& options);
struct PresenterMakers {
    PresenterMaker d3d11 = nullptr;
    PresenterMaker d3d9ex = nullptr;
    PresenterMaker d3d9 = nullptr;
    PresenterMaker gdi = nullptr;
};
// The GDI presenter is installed from the start; null removes every back-end.
void SetPresenterMakers(const PresenterMakers* makers);
PresenterMakers CurrentPresenterMakers();

CRenderObject* CreateGdiRenderObject(compat::win::hwnd window, IFrameConverter* converter);
CRenderObject* CreateGdiRenderObject2(compat::win::hwnd window, IFrameConverter* converter);
CRenderObject* CreateD3dRenderObjectWithLumaDoubling(compat::win::hwnd window, IFrameConverter* converter);
CRenderObject* CreateD3dRenderObjectWithScalingFilters(compat::win::hwnd window, IFrameConverter* converter);

}  // namespace Orrery
