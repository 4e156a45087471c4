/*
 * Collects the changed parts of a window, holds the state that presenters share, and picks which
 * drawing back-end to create. CUpdateTracker gathers update rectangles until they are fetched and
 * reset. CRenderObjectBaseImp stores layout, overlays and cursor, and calls the release functions
 * before a record's bitmap or shape is replaced or deleted. The creation functions turn settings
 * into PresenterOptions and call makers from a mutex-guarded table; the Direct3D ones try several
 * makers in order and return null if none succeeds, without falling back to GDI.
 */
#include "orrery/orrery/source/windows/presenter_base.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/settings.h"
#include "orrery/orrery/source/render/draw_api_choice.h"
#include "orrery/orrery/source/windows/presenter_d3d11.h"
#include "orrery/orrery/source/windows/presenter_d3d9.h"
#include "orrery/orrery/source/windows/presenter_gdi.h"
#include "orrery/orrery/source/windows/rect_transforms.h"

namespace Orrery {

namespace win = compat::win;

// ---- update tracker -------------------------------------------------------------

namespace {

bool Inside(const win::rect& inner, const win::rect& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// Converts to RECT and clips to the bounds. With empty bounds the rectangle passes unclipped;
// intersecting would otherwise discard every update that arrives before a client rectangle is set.
win::rect Clipped(const OrreryRect& in, const win::rect& bounds, bool bounds_empty) {
    RECT r;
    OrreryRectToRECT(in, &r);
    if (!bounds_empty) r = win::intersect(r, bounds);
    return r;
}

}  // namespace

// A changed rectangle throws away pending updates, since they were clipped to the old bounds.
// Setting the same one again keeps them.
void CUpdateTracker::SetClientRect(const OrreryRect& rect) {
    RECT r;
    OrreryRectToRECT(rect, &r);
    if (r == bounds_) return;
    ResetUpdateRegion();
    bounds_ = r;
}

// Pending updates live either in update_ (one rectangle) or in region_, not in both. A single
// rectangle stays in the cheap form while one contains the other; a partial overlap or a longer
// list moves everything into a region, which then stays in use until ResetUpdateRegion.
void CUpdateTracker::AddUpdateRects(const OrreryRect* rects, uint32_t count) {
    if (!rects || count == 0) return;
    const bool bounds_empty = bounds_.empty();
    if (count == 1 && !region_) {
        const win::rect r = Clipped(rects[0], bounds_, bounds_empty);
        if (r.empty()) return;
        if (update_.empty()) {
            update_ = r;
            return;
        }
        // Only containment is handled here. 0,0-10,10 followed by 5,5-15,15 goes on to the region
        // below, so the corners neither rectangle touches are not marked as changed.
        if (Inside(r, update_)) return;
        if (Inside(update_, r)) {
            update_ = r;
            return;
        }
    }
    auto added = std::make_unique<win::region>();
    if (!update_.empty()) {
        added->unite(update_);
        // Cleared once it is part of the region, because GetUpdateRects looks at update_ first and
        // would report it alone.
        update_ = {};
    }
    for (uint32_t i = 0; i < count; ++i) {
        const win::rect r = Clipped(rects[i], bounds_, bounds_empty);
        if (!r.empty()) added->unite(r);
    }
    if (region_)
        region_->unite(*added);
    else
        region_ = std::move(added);
}

// Returns an array owned by the tracker, which the next call may overwrite or free. Null with a
// count of 0 means that nothing is pending or that allocation failed; bounds is then left
// unwritten. Fetching does not clear the updates.
const OrreryRect* CUpdateTracker::GetUpdateRects(uint32_t* count, OrreryRect* bounds) {
    *count = 0;
    if (!update_.empty()) {
        if (capacity_ < 1) {
            cache_.reset(new (std::nothrow) OrreryRect[1]);
            if (!cache_) return nullptr;
            capacity_ = 1;
        }
        RECTToOrreryRect(update_, &cache_[0]);
        if (bounds) *bounds = cache_[0];
        *count = 1;
        return cache_.get();
    }
    if (!region_) return nullptr;
    const std::vector<win::rect> rects = region_->rects();
    // A region can exist and still be empty, when every rectangle of a list was clipped away.
    if (rects.empty()) return nullptr;
    const uint32_t n = static_cast<uint32_t>(rects.size());
    if (capacity_ < n) {
        cache_.reset(new (std::nothrow) OrreryRect[n]);
        // reset has already freed the old array, so after a failed allocation the capacity must
        // drop to 0 or a later call would write through null.
        capacity_ = cache_ ? n : 0;
        if (!cache_) return nullptr;
    }
    for (uint32_t i = 0; i < n; ++i) RECTToOrreryRect(rects[i], &cache_[i]);
    if (bounds) RECTToOrreryRect(region_->box(), bounds);
    *count = n;
    return cache_.get();
}

// Forgets the updates but keeps the bounds and the cached array.
void CUpdateTracker::ResetUpdateRegion() {
    region_.reset();
    update_ = {};
}

// ---- base implementation -----------------------------------------------------------

CRenderObjectBaseImp::CRenderObjectBaseImp(win::hwnd window, IFrameConverter* converter)
    : window_(window), converter_(converter) {}

CRenderObjectBaseImp::~CRenderObjectBaseImp() = default;

// Like the scroll offset and the callback, these are only stored in layout_; GetLayout passes them
// to ComputeLayout.
void CRenderObjectBaseImp::SetScaleMode(int32_t fit, int32_t overflow) {
    layout_.fit_mode = fit;
    layout_.overflow_mode = overflow;
}

void CRenderObjectBaseImp::SetScrollOffset(const int32_t pos[2]) {
    if (!pos) return;
    layout_.scroll[0] = pos[0];
    layout_.scroll[1] = pos[1];
}

void CRenderObjectBaseImp::SetLayoutCallback(LayoutCallback callback, void* context) {
    layout_.callback = callback;
    layout_.callback_context = context;
}

void CRenderObjectBaseImp::SetMirror(int32_t vertical, int32_t horizontal) {
    mirror_vertical_ = vertical;
    mirror_horizontal_ = horizontal;
}

// Adds an overlay or updates the one with this id. Resources are released only when the bitmap
// differs, so moving an overlay keeps them.
void CRenderObjectBaseImp::SetPic(uint32_t id, const RenderOverlayDesc* desc) {
    if (!desc) return;
    auto it = overlays_.find(id);
    if (it == overlays_.end()) {
        overlays_[id].desc = *desc;
        return;
    }
    // Must run before desc is overwritten, while the record still describes the bitmap its
    // resources belong to.
    if (it->second.desc.bitmap != desc->bitmap) ReleaseOverlayResources(&it->second);
    it->second.desc = *desc;
}

// Releases first, since erasing destroys the record; an unknown id is ignored.
void CRenderObjectBaseImp::DelPic(uint32_t id) {
    auto it = overlays_.find(id);
    if (it == overlays_.end()) return;
    ReleaseOverlayResources(&it->second);
    overlays_.erase(it);
}

// The shape is replaced only when its id changes. With an equal id just the position is taken, and
// other differences in the shape are ignored.
void CRenderObjectBaseImp::SetCursor(const RenderCursorShape* shape, const OrreryRect* position) {
    if (!shape || !position) return;
    if (!cursor_) {
        cursor_.reset(new (std::nothrow) CursorRecord);
        if (!cursor_) return;
        cursor_->shape = *shape;
    } else if (cursor_->shape.id != shape->id) {
        ReleaseCursorResources(cursor_.get());
        cursor_->shape = *shape;
    }
    cursor_->position = *position;
}

void CRenderObjectBaseImp::DelCursor() {
    if (!cursor_) return;
    ReleaseCursorResources(cursor_.get());
    cursor_.reset();
}

// Null keeps the current rectangle; the result is 1 either way.
int32_t CRenderObjectBaseImp::SetTargetRect(const OrreryRect* rect) {
    if (rect) target_ = *rect;
    return 1;
}

void CRenderObjectBaseImp::GetMaxTextureSize(int32_t out[2]) {
    out[0] = -1;
    out[1] = -1;
}

// Computes where a picture of the given size lands in the target. Only the target's width and
// height are passed on, not its position. With a zero width or height it returns false and writes
// no output.
bool CRenderObjectBaseImp::GetLayout(const int32_t pictureSize[2], int32_t outTargetSize[2], OrreryRect* outSource,
                                     OrreryRect* outDest) {
    if (target_.width == 0 || target_.height == 0) return false;
    outTargetSize[0] = target_.width;
    outTargetSize[1] = target_.height;
    OrreryRect pic, target;
    pic.SetFromSize(pictureSize[0], pictureSize[1]);
    target.SetFromSize(target_.width, target_.height);
    ComputeLayout(layout_, pic, target, outSource, outDest);
    return true;
}

// Releases the resources of every overlay. Unless clear is 1 the records stay, so their
// descriptions remain available. The cursor is not touched; DelCursor handles that.
void CRenderObjectBaseImp::ReleaseObjects(int32_t clear) {
    for (auto& [id, record] : overlays_) ReleaseOverlayResources(&record);
    if (clear == 1) overlays_.clear();
}

// ---- settings --------------------------------------------------------------------

namespace {

// Reads one settings field through a member pointer, or gives 0 when there is no settings object.
int32_t Setting(int32_t SettingsRecord::*field) {
    CSettings* settings = COrreryRuntime::Instance().Settings();
    return settings ? settings->Record().*field : 0;
}

// Guards g_makers. Users take a copy under the lock and call the makers after releasing it.
std::mutex g_makers_mutex;
// The software device serves Direct3D 11 and Direct3D 9 (9Ex) from the
// start; GDI is always there.
PresenterMakers DefaultPresenterMakers() {
    PresenterMakers makers;
    makers.d3d11 = &MakeD3d11Presenter;
    makers.d3d9ex = &MakeD3d9ExPresenter;
    makers.d3d9 = &MakeD3d9Presenter;
    makers.gdi = &MakeGdiPresenter;
    return makers;
}
PresenterMakers g_makers = DefaultPresenterMakers();

// Gives up at once when GDI is forced or the session is remote. Otherwise it tries Direct3D 11 if
// allowed, then 9Ex, then 9, and returns the first presenter obtained; a maker that is absent or
// returns null passes the turn on.
CRenderObject* MakeD3dPresenter(win::hwnd window, IFrameConverter* converter, const PresenterOptions& options) {
    if (IsGdiRenderMethodForced() || IsRemoteSession()) return nullptr;
    const PresenterMakers makers = CurrentPresenterMakers();
    if (ShouldTryD3d11() == 1 && makers.d3d11)
        if (CRenderObject* p = makers.d3d11(window, converter, options)) return p;
    if (makers.d3d9ex)
        if (CRenderObject* p = makers.d3d9ex(window, converter, options)) return p;
    if (makers.d3d9)
        if (CRenderObject* p = makers.d3d9(window, converter, options)) return p;
    return nullptr;
}

}  // namespace

// The render method, the Direct3D version, the session kind and the processor
// name are the draw-API choice's facts.
bool IsGdiRenderMethodForced() { return CurrentDrawApiFacts().render_method == 2; }

// A configured version wins: 2 gives yes and 1 gives no, whatever the processor. For other values
// the answer is yes unless the processor name contains one of the two strings below.
int32_t ShouldTryD3d11() {
    const DrawApiFacts facts = CurrentDrawApiFacts();
    if (facts.d3d_version == 2) return 1;
    if (facts.d3d_version == 1) return 0;
    const std::string& cpu = facts.cpu_name;
    if (cpu.find("Intel(R) Core(TM)2 Duo") != std::string::npos) return 0;
    if (cpu.find("Pentium(R) Dual-Core") != std::string::npos) return 0;
    return 1;
}

// Only the value 2 switches these three options off, so a missing settings object, read as 0,
// leaves them on.
bool IsMipmapEnabled() { return Setting(&SettingsRecord::mipmap) != 2; }
bool IsDccUpsampleEnabled() { return Setting(&SettingsRecord::dc_upsample) != 2; }
bool IsCustomBltEnabled() { return Setting(&SettingsRecord::custom_blt) != 2; }
bool IsRemoteSession() { return CurrentDrawApiFacts().remote_session; }
bool IsWindowsVistaOrLater() { return IsWindowsVistaOrGreater(); }

// Null installs an empty PresenterMakers; it does not bring back the default table.
void SetPresenterMakers(const PresenterMakers* makers) {
    std::lock_guard<std::mutex> lk(g_makers_mutex);
    g_makers = makers ? *makers : PresenterMakers{};
}

PresenterMakers CurrentPresenterMakers() {
    std::lock_guard<std::mutex> lk(g_makers_mutex);
    return g_makers;
}

// Uses default options and checks neither the render method nor the session kind. Null when no GDI
// maker is set.
CRenderObject* CreateGdiRenderObject(win::hwnd window, IFrameConverter* converter) {
    const PresenterMakers makers = CurrentPresenterMakers();
    return makers.gdi ? makers.gdi(window, converter, PresenterOptions{}) : nullptr;
}

CRenderObject* CreateGdiRenderObject2(win::hwnd window, IFrameConverter* converter) {
    return CreateGdiRenderObject(window, converter);
}

// Sets only luma_doubling; the scaling options keep their defaults.
CRenderObject* CreateD3dRenderObjectWithLumaDoubling(win::hwnd window, IFrameConverter* converter) {
    PresenterOptions options;
    options.luma_doubling = IsDccUpsampleEnabled() ? 1 : 0;
    return MakeD3dPresenter(window, converter, options);
}

// The counterpart for scaling: mipmap and custom_downscale follow the settings, while
// luma_doubling keeps its default.
CRenderObject* CreateD3dRenderObjectWithScalingFilters(win::hwnd window, IFrameConverter* converter) {
    PresenterOptions options;
    options.mipmap = IsMipmapEnabled() ? 1 : 0;
    options.custom_downscale = IsCustomBltEnabled() ? 1 : 0;
    return MakeD3dPresenter(window, converter, options);
}

}  // namespace Orrery
