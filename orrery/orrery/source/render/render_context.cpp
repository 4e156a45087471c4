/*
 * Gives a drawing target its scene side: render objects are created here, while fill, clip, begin
 * and present go on to the draw context held in draw_. accel_ is a second interface of that same
 * draw context, so the two are replaced and dropped together. The Windows contexts also list their
 * render objects, so that device resources can be released before a device is reset or replaced
 * and restored afterwards. The smart context runs that cycle on recovery, display changes and
 * method changes and can end on GDI, while the flip-mode context reports failure instead. Init has
 * to succeed before drawing, because the drawing calls fail without a draw context.
 */
#include "orrery/orrery/source/render/render_context.h"

#include <algorithm>
#include <new>

#include "orrery/orrery/source/render/draw_api_choice.h"
#include "orrery/orrery/source/render/render_as_frame.h"
#include "orrery/orrery/source/render/render_objects.h"
#include "orrery/orrery/source/windows/draw_gdi.h"

namespace Orrery {

namespace {

template <class Object, class Interface>
ErrorCode MakeObject(CRenderContext* context, Interface** out) {
    if (!out) return err::invalid_argument;
    Object* object = new (std::nothrow) Object(context);
    if (!object) return err::out_of_memory;
    // This reference becomes the caller's through out, so the caller has to release it.
    object->AddRef();
    *out = static_cast<Interface*>(object);
    return err::ok;
}

}  // namespace

// ---- CRenderContext ----------------------------------------------------------

ErrorCode CRenderContext::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    // The casts matter because the class inherits several interfaces, and out must receive the
    // address of the part that belongs to the requested IID.
    if (iid == IID_IRenderContext) return Answer(static_cast<IRenderContext*>(this), out);
    if (iid == IID_IRenderContextAccel) return Answer(static_cast<IRenderContextAccel*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

// Frames ask with usage 0 and get 1. Pictures ask with 3 and solid colours with 4, so both reach
// the default and get 0.
int32_t CRenderContext::GetPictureKind(int32_t usage) {
    switch (usage) {
        case 0: return 1;
        case 1: return 4;
        case 2: return 2;
        default: return 0;
    }
}

void CRenderContext::AdoptDrawContext(IDrawContext* context) {
    draw_.attach(context);
    // Cleared before the query so that a null context, or one without the accelerated interface,
    // does not leave the previous context's interface behind.
    accel_.reset();
    if (draw_) draw_.query(IID_IDrawContextAccel, accel_);
}

void CRenderContext::DropDrawContext() {
    // Both pointers hold the same draw context, so it can only go away once both are reset.
    accel_.reset();
    draw_.reset();
}

ErrorCode CRenderContext::SetRect(const OrreryRect* rect) { return draw_ ? draw_->SetRect(rect) : err::failed; }

ErrorCode CRenderContext::CreateFrame(IRenderFrame** out) { return MakeObject<CRenderFrame, IRenderFrame>(this, out); }

ErrorCode CRenderContext::CreateFrame2(IRenderFrame2** out) {
    return MakeObject<CRenderFrame2, IRenderFrame2>(this, out);
}

ErrorCode CRenderContext::CreateAsFrame(IRenderAsFrame** out) {
    return MakeObject<CRenderAsFrame, IRenderAsFrame>(this, out);
}

ErrorCode CRenderContext::CreatePicture(IRenderPicture** out) {
    return MakeObject<CRenderPicture, IRenderPicture>(this, out);
}

ErrorCode CRenderContext::CreateColor(IRenderColor** out) { return MakeObject<CRenderColor, IRenderColor>(this, out); }

ErrorCode CRenderContext::FillRect(const OrreryRect* rect, const OrreryColor* color) {
    if (!draw_ || !color) return err::failed;
    // The draw context takes three bytes in the order R, G, B; the colour's alpha is dropped.
    const uint8_t rgb[3] = {color->r, color->g, color->b};
    return draw_->FillRect(rect, rgb);
}

ErrorCode CRenderContext::SetClipRect(const OrreryRect* rect) { return draw_ ? draw_->SetClipRect(rect) : err::failed; }

ErrorCode CRenderContext::BeginFrame() { return draw_ ? draw_->BeginDraw() : err::failed; }

ErrorCode CRenderContext::Present() {
    if (!draw_) return err::failed;
    const ErrorCode rc = draw_->Present();
    // Negative codes are failures and always reach the caller. A success code other than 0, such
    // as 1, becomes err::ok here unless the context passes results on, as the Windows contexts do.
    if (PassesPresentResult()) return rc;
    return rc < 0 ? rc : err::ok;
}

// The answer follows the current draw context, so it can change after a fallback or a change of
// render method.
ErrorCode CRenderContext::QueryAccelSupport() { return accel_ ? err::ok : err::nothing; }

ErrorCode CRenderContext::GetAdapterInfo(uint32_t* high, uint32_t* low) {
    // This check also protects the use of accel_ below, which is null when there is no accelerated
    // interface.
    if (QueryAccelSupport() != err::ok) return err::failed;
    const ErrorCode rc = accel_->GetAdapterLuid(high, low);
    return rc < 0 ? rc : err::ok;
}

// ---- CRenderContextWin -------------------------------------------------------

CRenderContextWin::~CRenderContextWin() { DropDrawContext(); }

// The list holds plain pointers without a reference, so an object must take itself out before it
// dies; CRenderObjectBase does this in its destructor. A list number outside 0 to 2 is ignored.
void CRenderContextWin::RegisterObject(int32_t list, IRenderObjWin* object) {
    if (list < 0 || list > 2) return;
    CAutoLock hold(lists_lock_);
    lists_[list].push_back(object);
}

void CRenderContextWin::UnregisterObject(int32_t list, IRenderObjWin* object) {
    if (list < 0 || list > 2) return;
    CAutoLock hold(lists_lock_);
    auto it = std::find(lists_[list].begin(), lists_[list].end(), object);
    if (it != lists_[list].end()) lists_[list].erase(it);
}

// The lock is held during the callbacks so that another thread cannot change the list while it is
// walked. Callers pass an objlist value, 0 to 2.
void CRenderContextWin::ReleaseDeviceObjects(int32_t list) {
    CAutoLock hold(lists_lock_);
    for (IRenderObjWin* o : lists_[list]) o->ReleaseDeviceObjects();
}

bool CRenderContextWin::RestoreDeviceObjects(int32_t list) {
    CAutoLock hold(lists_lock_);
    // Stops at the first object that fails, so the ones behind it in the list are not restored by
    // this call. An empty list counts as success.
    for (IRenderObjWin* o : lists_[list])
        if (!o->RestoreDeviceObjects()) return false;
    return true;
}

void CRenderContextWin::ReleaseAllDeviceObjects() {
    for (int32_t list : {objlist::frames, objlist::pictures, objlist::colors}) ReleaseDeviceObjects(list);
}

bool CRenderContextWin::RestoreAllDeviceObjects() {
    bool ok = true;
    // The call stands to the left of && on purpose: with ok first, one failed list would keep the
    // remaining lists from being restored at all.
    for (int32_t list : {objlist::frames, objlist::pictures, objlist::colors}) ok = RestoreDeviceObjects(list) && ok;
    return ok;
}

size_t CRenderContextWin::ObjectCount(int32_t list) {
    CAutoLock hold(lists_lock_);
    return list >= 0 && list <= 2 ? lists_[list].size() : 0;
}

// ---- CRenderContextWin_Smart ---------------------------------------------------

ErrorCode CRenderContextWin_Smart::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IRenderContextWin) return Answer(static_cast<IRenderContextWin*>(this), out);
    return CRenderContext::QueryInterface(iid, out);
}

// Reads window_, rect_ and flag_, so these must be set before the call. GDI is used when best is
// false or when the best choice cannot be made.
void CRenderContextWin_Smart::MakeDrawContext(bool best) {
    IDrawContext* context = nullptr;
    if (!(best && CreateBestDrawContext(window_, &rect_, flag_, &context))) {
        // Whatever a failed attempt may have left in the pointer is discarded, so the GDI attempt
        // starts from null.
        context = nullptr;
        CreateGdiDrawContext(window_, &rect_, flag_, &context);
    }
    AdoptDrawContext(context);
}

bool CRenderContextWin_Smart::Init(compat::win::hwnd window, const OrreryRect* rect, int32_t flag) {
    // The arguments are kept because Recreate builds later draw contexts from them. With the
    // default method_ of 1 the best draw context is tried first.
    window_ = window;
    if (rect) rect_ = *rect;
    flag_ = flag;
    MakeDrawContext(method_ == 1);
    return true;
}

void CRenderContextWin_Smart::Recreate(bool best) {
    // The order is essential: objects let go of their resources while the old draw context still
    // exists, and restore them only once the new one is in place, because they create draw
    // pictures through the context's current draw context.
    ReleaseAllDeviceObjects();
    DropDrawContext();
    MakeDrawContext(best);
    RestoreAllDeviceObjects();
}

ErrorCode CRenderContextWin_Smart::SetRect(const OrreryRect* rect) {
    if (!rect || !draw_) return err::invalid_argument;
    com_ptr<IDrawContextD3d9> d3d9;
    // Starts at 1 so that the branch below needs an explicit 0, which marks a plain Direct3D 9
    // device. Such a device cannot be reset while default-pool resources exist, so the frames
    // release theirs around the size change; pictures and colours are left alone.
    int32_t ex = 1;
    if (draw_.query(IID_IDrawContextD3d9, d3d9) == err::ok && d3d9 && d3d9->IsDeviceEx(&ex) >= 0 && ex == 0) {
        ReleaseDeviceObjects(objlist::frames);
        draw_->SetRect(rect);
        rect_ = *rect;
        return RestoreDeviceObjects(objlist::frames) ? err::ok : err::failed;
    }
    const ErrorCode rc = draw_->SetRect(rect);
    // Stored whatever the result is, so that a later Recreate uses the newest rectangle.
    rect_ = *rect;
    return rc;
}

// True means that drawing can go on, possibly on GDI by now; false means not yet, and Recover
// reports err::nothing. State 2 recreates the device and state 3 gives it up for GDI.
bool CRenderContextWin_Smart::RecoverD3d11(IDrawContextD3d11* d3d) {
    int32_t state = 0;
    d3d->GetDeviceState(&state);
    switch (state) {
        case 0: return true;
        case 1: return false;
        case 3: FallBackToGdi(); return true;
        case 2:
            ReleaseAllDeviceObjects();
            d3d->RecreateDevice();
            RestoreAllDeviceObjects();
            break;
        default: break;
    }
    // The state is read again because recreating the device may not have helped. If it is still 2,
    // the result is false and a later Recover tries once more.
    d3d->GetDeviceState(&state);
    if (state == 0) return true;
    if (state == 3) {
        FallBackToGdi();
        return true;
    }
    return false;
}

// Follows the same pattern as RecoverD3d11 with different numbers: here 3 asks for a reset and 4
// leads to GDI, whereas 3 already means GDI for Direct3D 11.
bool CRenderContextWin_Smart::RecoverD3d9(IDrawContextD3d9* d3d) {
    int32_t state = 0;
    d3d->GetDeviceState(&state);
    switch (state) {
        case 0: return true;
        case 1: return false;
        case 4: FallBackToGdi(); return true;
        case 2:
            ReleaseAllDeviceObjects();
            d3d->RecreateDevice();
            RestoreAllDeviceObjects();
            break;
        case 3: {
            int32_t ex = 0;
            d3d->IsDeviceEx(&ex);
            // An Ex device keeps its resources across a reset, so no object has to be touched. A
            // plain device needs its default-pool resources released first, which is done for the
            // frames list.
            if (ex) {
                d3d->ResetDevice();
            } else {
                ReleaseDeviceObjects(objlist::frames);
                d3d->ResetDevice();
                RestoreDeviceObjects(objlist::frames);
            }
            break;
        }
        default: break;
    }
    d3d->GetDeviceState(&state);
    if (state == 0) return true;
    if (state == 4) {
        FallBackToGdi();
        return true;
    }
    return false;
}

ErrorCode CRenderContextWin_Smart::Recover() {
    if (!draw_) return err::nothing;
    // Hold the interfaces across a fallback that replaces the draw context.
    com_ptr<IDrawContextD3d11> d3d11;
    if (draw_.query(IID_IDrawContextD3d11, d3d11) == err::ok && d3d11)
        return RecoverD3d11(d3d11.get()) ? err::ok : err::nothing;
    com_ptr<IDrawContextD3d9> d3d9;
    if (draw_.query(IID_IDrawContextD3d9, d3d9) == err::ok && d3d9)
        return RecoverD3d9(d3d9.get()) ? err::ok : err::nothing;
    // A draw context with neither Direct3D interface has no device to lose, so there is nothing to
    // recover.
    return err::ok;
}

ErrorCode CRenderContextWin_Smart::GetDeviceState(int32_t* state) {
    if (!state) return err::invalid_argument;
    *state = 0;
    if (!draw_) return err::ok;
    // Raw states 0 and 1 are passed on and the others become 2, which hides the different
    // numbering of the two Direct3D versions. A raw 4 from Direct3D 9, for example, is reported as
    // 2, and Recover then falls back to GDI.
    int32_t raw = 0;
    com_ptr<IDrawContextD3d11> d3d11;
    com_ptr<IDrawContextD3d9> d3d9;
    if (draw_.query(IID_IDrawContextD3d11, d3d11) == err::ok && d3d11) {
        d3d11->GetDeviceState(&raw);
    } else if (draw_.query(IID_IDrawContextD3d9, d3d9) == err::ok && d3d9) {
        d3d9->GetDeviceState(&raw);
    } else {
        return err::ok;  // GDI
    }
    *state = raw == 0 ? 0 : raw == 1 ? 1 : 2;
    return err::ok;
}

ErrorCode CRenderContextWin_Smart::OnDisplayChange() {
    com_ptr<IDrawContextD3d11> d3d11;
    // A Direct3D 11 context is kept as it is. Others are rebuilt, so with method 1 a context that
    // had fallen back to GDI gets a new try at the best choice.
    if (draw_ && draw_.query(IID_IDrawContextD3d11, d3d11) == err::ok && d3d11) return err::ok;
    Recreate(method_ == 1);
    return err::ok;
}

ErrorCode CRenderContextWin_Smart::SetRenderMethod(int32_t method) {
    // Kept for later display changes. Method 1 asks for the best draw context, other values for
    // GDI alone, and the draw context is rebuilt even if the method is the same as before.
    method_ = method;
    Recreate(method == 1);
    return err::ok;
}

ErrorCode CRenderContextWin_Smart::IsAccelerated(int32_t* accelerated) {
    if (!accelerated) return err::invalid_argument;
    com_ptr<IDrawContextGDI> gdi;
    *accelerated = draw_ && draw_.query(IID_IDrawContextGDI, gdi) == err::ok && gdi ? 0 : 1;
    return err::ok;
}

// ---- CRenderContextWin_FlipMode -------------------------------------------------

ErrorCode CRenderContextWin_FlipMode::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IRenderContextWin) return Answer(static_cast<IRenderContextWin*>(this), out);
    return CRenderContext::QueryInterface(iid, out);
}

bool CRenderContextWin_FlipMode::Init(compat::win::hwnd window, const OrreryRect* rect, int32_t flag,
                                      int32_t flip_kind) {
    const DrawApiFacts facts = CurrentDrawApiFacts();
    // Flip mode has no second choice, so Init gives up here unless the system is Windows 10 or
    // later and the ordinary API choice would be Direct3D 11 as well.
    if (facts.flip_render == 2 || !IsWindows10OrGreater() || ChooseDrawApi(facts) != drawapi::d3d11) return false;
    const DirectDrawMakers makers = CurrentDirectDrawMakers();
    IDrawContext* context = nullptr;
    if (!makers.d3d11 || !makers.d3d11(window, rect, flag, flip_kind + 1, &context) || !context) return false;
    AdoptDrawContext(context);
    return true;
}

ErrorCode CRenderContextWin_FlipMode::Recover() {
    com_ptr<IDrawContextD3d11> d3d;
    if (!draw_ || draw_.query(IID_IDrawContextD3d11, d3d) != err::ok || !d3d) return err::failed;
    int32_t state = 0;
    d3d->GetDeviceState(&state);
    if (state == 0) return err::ok;
    if (state == 1) return err::nothing;
    // There is no GDI fallback here: err::failed tells the caller that this context is finished,
    // while err::nothing means that a later attempt may work.
    if (state == 3) return err::failed;
    if (state == 2) {
        ReleaseAllDeviceObjects();
        d3d->RecreateDevice();
        RestoreAllDeviceObjects();
    }
    d3d->GetDeviceState(&state);
    if (state == 0) return err::ok;
    if (state == 3) return err::failed;
    return err::nothing;
}

ErrorCode CRenderContextWin_FlipMode::GetDeviceState(int32_t* state) {
    if (!state) return err::invalid_argument;
    *state = 0;
    com_ptr<IDrawContextD3d11> d3d;
    if (!draw_ || draw_.query(IID_IDrawContextD3d11, d3d) != err::ok || !d3d) return err::ok;
    // State 3 is kept apart, unlike in the smart context, because the owner must then create a new
    // render context. Unlisted values, 4 for example, become 2.
    int32_t raw = 0;
    d3d->GetDeviceState(&raw);
    *state = raw == 0 ? 0 : raw == 1 ? 1 : raw == 3 ? 3 : 2;
    return err::ok;
}

ErrorCode CRenderContextWin_FlipMode::IsAccelerated(int32_t* accelerated) {
    if (!accelerated) return err::invalid_argument;
    *accelerated = 1;
    return err::ok;
}

// ---- CRenderContextWin_Memory ----------------------------------------------------

ErrorCode CRenderContextWin_Memory::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IRenderContextMemory) return Answer(static_cast<IRenderContextMemory*>(this), out);
    return CRenderContext::QueryInterface(iid, out);
}

bool CRenderContextWin_Memory::Init(const OrreryRect* rect) {
    CDrawCtx_GDI* context = new (std::nothrow) CDrawCtx_GDI(2);
    if (!context) return false;
    // This reference keeps the object alive during setup. QueryInterface adds the one that
    // AdoptDrawContext takes over, and the Release below frees the object if the query failed.
    context->AddRef();
    if (rect) context->SetTargetRect(*rect);
    context->Init();
    IDrawContext* draw = nullptr;
    const bool ok = context->QueryInterface(IID_IDrawContext, reinterpret_cast<void**>(&draw)) == err::ok;
    context->Release();
    if (!ok) return false;
    AdoptDrawContext(draw);
    return true;
}

ErrorCode CRenderContextWin_Memory::GetBitmap(HBITMAP* out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    com_ptr<IDrawContextGDI> gdi;
    if (!draw_ || draw_.query(IID_IDrawContextGDI, gdi) != err::ok || !gdi) return err::failed;
    return gdi->CopyBackBuffer(out) ? err::ok : err::failed;
}

// ---- creation functions ----------------------------------------------------------

ErrorCode CreateRenderContext(IRenderContext**) { return err::failed; }

namespace {
// Holds its own reference across Init. The caller's reference comes from QueryInterface, so when
// Init fails the final Release destroys the half-made context and out is not written.
template <class Context, class... Args>
ErrorCode CreateContext(IRenderContext** out, Args... args) {
    if (!out) return err::invalid_argument;
    Context* c = new (std::nothrow) Context();
    if (!c) return err::out_of_memory;
    c->AddRef();
    ErrorCode rc = err::failed;
    if (c->Init(args...)) rc = c->QueryInterface(IID_IRenderContext, reinterpret_cast<void**>(out));
    c->Release();
    return rc;
}
}  // namespace

ErrorCode CreateRenderContextWin_Smart(compat::win::hwnd window, const OrreryRect* rect, int32_t flag,
                                       IRenderContext** out) {
    return CreateContext<CRenderContextWin_Smart>(out, window, rect, flag);
}

ErrorCode CreateRenderContextWin_FlipMode(compat::win::hwnd window, const OrreryRect* rect, int32_t flag,
                                          int32_t flip_kind, IRenderContext** out) {
    return CreateContext<CRenderContextWin_FlipMode>(out, window, rect, flag, flip_kind);
}

ErrorCode CreateRenderContextWin_Memory(const OrreryRect* rect, IRenderContext** out) {
    return CreateContext<CRenderContextWin_Memory>(out, rect);
}

}  // namespace Orrery
