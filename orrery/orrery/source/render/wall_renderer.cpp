/*
 * Draws a tree of inner windows into one host window and keeps the drawing going when the window,
 * display or device changes. The worker draws the live tree through the render context, while a
 * hidden message window on the creating thread handles display changes and device recovery. To
 * alter the context, a method sets a pause flag with Send_SetBool and waits, makes the change,
 * then clears the flag with Post_SetBool. device_lock_ guards the adapter data and the device-lost
 * sink, shadow_lock_ the shadow tree and the wall's rectangle. Init starts the worker last and
 * Uninit stops it first.
 */
#include "orrery/orrery/source/render/wall_renderer.h"

#include <cstdio>
#include <new>
#include <typeinfo>

#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/timers.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/render/as_wall_sub_renderer.h"
#include "orrery/orrery/source/render/wall_sub_renderer.h"

namespace Orrery {

namespace win = compat::win;

namespace {

// Starts at 0 with the largest int32_t as its extent, so it covers a wall of whatever size and its
// far edge still does not overflow.
const OrreryRect kWholeScene{0, 0, 0x7fffffff, 0x7fffffff};

// The message window's style (never shown).
constexpr uint32_t kOverlappedWindow = win::WS_OVERLAPPED | win::WS_CAPTION | win::WS_SYSMENU | win::WS_THICKFRAME |
                                       win::WS_MINIMIZEBOX | win::WS_MAXIMIZEBOX;

// Only an exact 0 is changed, so the render context is not asked for an empty surface; other
// values pass through as they are.
OrreryRect AtLeastOne(const OrreryRect& r) {
    OrreryRect out = r;
    if (out.width == 0) out.width = 1;
    if (out.height == 0) out.height = 1;
    return out;
}

// The address makes the name unique among living renderers. It is not stored, so Init and Uninit
// must both build it here. The reference to an array keeps sizeof at 80, ample for the
// 21-character prefix and a 64-bit pointer.
void FormatClassName(const void* object, char (&name)[80]) {
    std::snprintf(name, sizeof name, "CVideoWallRenderer_0x%p", object);
}

}  // namespace

CWallRenderer::CWallRenderer(bool flip_mode) : flip_mode_(flip_mode) { device_lock_.Init(0); }

// Also cleans up after an Init that stopped halfway, as the window and the class are released only
// if they were made.
CWallRenderer::~CWallRenderer() { Uninit(); }

// Returns false at the first step that fails and leaves what was built so far to Uninit, which the
// destructor calls.
bool CWallRenderer::Init(win::hwnd window, const OrreryRect* rect) {
    if (!rect) return false;
    const OrreryRect r = AtLeastOne(*rect);
    if (!window || !win::is_window(window)) return false;

    if (flip_mode_) {
        auto* flip = new (std::nothrow) CRenderContextWin_FlipMode();
        if (!flip) return false;
        // Takes the reference before Init, so the early return below releases the context.
        com_ptr<IRenderContext> hold(static_cast<IRenderContext*>(flip));
        if (!flip->Init(window, &r, 1, 0)) return false;
        context_ = hold;
    } else {
        auto* smart = new (std::nothrow) CRenderContextWin_Smart();
        if (!smart) return false;
        com_ptr<IRenderContext> hold(static_cast<IRenderContext*>(smart));
        smart->Init(window, &r, 1);
        context_ = hold;
    }
    // Recovery, display changes and the render method all go through this interface and use it
    // without a null check, so a context lacking it ends Init.
    if (context_.query(IID_IRenderContextWin, context_win_) != err::ok || !context_win_) return false;

    char name[80];
    FormatClassName(this, name);
    if (!win::register_class({name, 0, &CWallRenderer::WndProc, 0})) return false;
    class_registered_ = true;
    // Passes this as the creation parameter for WndProc to store in WM_CREATE. It is an ordinary
    // top-level window, though never shown, because WM_DISPLAYCHANGE is not sent to message-only
    // windows.
    message_window_ = win::create_window(0, name, u"", kOverlappedWindow, win::CW_USEDEFAULT, 0,
                                         win::CW_USEDEFAULT, 0, nullptr, this);
    if (!message_window_) return false;
    message_thread_ = win::current_thread_id();

    {
        CAutoLock hold(device_lock_);
        RefreshAccelInfo();
    }
    // The worker starts only now because DrawOnce needs the tree, the context and the message
    // window.
    if (!InitTree(r) || !StartWorker()) return false;
    CAutoLock hold(shadow_lock_);
    rect_ = r;
    return true;
}

void CWallRenderer::Uninit() {
    // Comes first, because the worker still uses the live tree, the context and the message window
    // released below.
    StopWorker();

    // The message window and its retry timer belong to the creating thread.
    if (message_window_) {
        if (win::current_thread_id() == message_thread_) {
            win::destroy_window(message_window_);
        } else {
            // Only the creating thread may destroy a window, so other threads send WM_CLOSE, which
            // the default handler turns into a destroy. The call waits for that, so the creating
            // thread has to be processing messages.
            win::send_message(message_window_, win::WM_CLOSE, 0, 0);
        }
        message_window_ = nullptr;
    }
    if (class_registered_) {
        char name[80];
        FormatClassName(this, name);
        // A class can be unregistered only once its windows are gone, hence after the message
        // window.
        win::unregister_class(name);
        class_registered_ = false;
    }

    // The trees go while the context and allocator they worked with still exist.
    DrainAndDeleteTrees();
    context_win_.reset();
    context_.reset();
    allocator_.reset();
}

ErrorCode CWallRenderer::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IWallRenderer) return Answer(static_cast<IWallRenderer*>(this), out);
    if (iid == IID_IWallSnapshot) return Answer(static_cast<IWallSnapshot*>(this), out);
    if (iid == IID_IWallRendererWin) return Answer(static_cast<IWallRendererWin*>(this), out);
    if (iid == IID_IWallRendererWin_FlipMode) {
        if (flip_mode_) return Answer(static_cast<IWallRendererWin_FlipMode*>(this), out);
        *out = nullptr;
        return err::no_interface;
    }
    return CWallRendererBase::QueryInterface(iid, out);
}

// ---- render thread ---------------------------------------------------------------

CWallSubRenderer* CWallRenderer::NewVideoSubRenderer() { return new (std::nothrow) CVideoWallSubRenderer(); }

CASWallSubRenderer* CWallRenderer::NewASSubRenderer() { return new (std::nothrow) CASWallSubRenderer(); }

// One flag per reason, so overlapping pauses do not cancel each other: if a resize ends while the
// device is still lost, drawing stays paused.
bool CWallRenderer::Paused() const {
    return resize_pause_ || device_reset_pending_ || display_change_pause_ || render_method_pause_;
}

void CWallRenderer::DrawOnce() {
    live_->PrepareScene(&kWholeScene, context_.get());
    context_->BeginFrame();
    live_->DrawScene(&kWholeScene, context_.get());
    const ErrorCode rc = context_->Present();
    // Counted and announced even if Present failed, so a thread waiting for the next frame is not
    // left hanging.
    frames_drawn_.fetch_add(1, std::memory_order_acq_rel);
    frames_drawn_.notify_all();
    if (rc != err::ok) {
        // Set directly, not through the queue, so the pause applies before another frame is tried.
        device_reset_pending_ = true;
        // Posted, not sent: the message thread may be blocked in Send_SetBool waiting for this
        // very thread, and a send would then deadlock both.
        win::post_message(message_window_, kWallRecoverMessage, 0, 0);
    }
}

// ---- message window ----------------------------------------------------------------

win::lresult CWallRenderer::WndProc(win::hwnd window, uint32_t message, win::wparam wp, win::lparam lp) {
    // Null for messages that arrive before WM_CREATE has stored the pointer and after WM_DESTROY
    // has cleared it, hence the checks below.
    auto* self = reinterpret_cast<CWallRenderer*>(win::get_window_long(window, win::GWLP_USERDATA));
    switch (message) {
        case win::WM_CREATE: {
            const auto* cs = reinterpret_cast<const win::create_struct*>(lp);
            win::set_window_long(window, win::GWLP_USERDATA, reinterpret_cast<std::intptr_t>(cs->create_param));
            return 0;
        }
        case win::WM_DESTROY:
            win::kill_timer(window, kWallRetryTimer);
            win::set_window_long(window, win::GWLP_USERDATA, 0);
            return 0;
        case win::WM_DISPLAYCHANGE:
            if (self) self->OnDisplayChange();
            return 0;
        case kWallRecoverMessage:
            if (self) self->OnRecoverRequest(false);
            return 0;
        case win::WM_TIMER:
            if (self) self->OnRecoverRequest(true);
            return 0;
        default: return win::def_window_proc(window, message, wp, lp);
    }
}

// Runs on the message thread. The first call returns only once the worker has taken the pause, so
// the context is not changed in the middle of a frame.
void CWallRenderer::OnDisplayChange() {
    Send_SetBool(&display_change_pause_, true);
    context_win_->OnDisplayChange();
    CacheRenderMethod();
    {
        CAutoLock hold(device_lock_);
        RefreshAccelInfo();
    }
    Post_SetBool(&display_change_pause_, false);
}

// The first attempt comes from DrawOnce's message. If it fails, a repeating timer is started, and
// its ticks try again until one succeeds and stops it; a failed tick need not set it anew. Drawing
// resumes only after a success.
void CWallRenderer::OnRecoverRequest(bool from_timer) {
    if (RecoverDevice()) {
        if (from_timer) win::kill_timer(message_window_, kWallRetryTimer);
        {
            CAutoLock hold(device_lock_);
            RefreshAccelInfo();
        }
        Post_SetBool(&device_reset_pending_, false);
    } else if (!from_timer) {
        win::set_timer(message_window_, kWallRetryTimer, kWallRetryMs, nullptr);
    }
}

bool CWallRenderer::RecoverDevice() {
    const ErrorCode rc = context_win_->Recover();
    if (rc == err::ok) {
        CacheRenderMethod();
        return true;
    }
    // Only this result is reported to the sink; other errors are simply retried by the caller.
    if (rc == err::failed) {
        IDeviceLostSink* sink = nullptr;
        {
            CAutoLock hold(device_lock_);
            if (lost_sink_ && !lost_notified_) {
                lost_notified_ = true;
                sink = lost_sink_;
            }
        }
        // Called after device_lock_ is released, so the sink does not run with the lock held.
        if (sink) sink->OnDeviceLost();
    }
    return false;
}

// Under the device-info lock.
void CWallRenderer::RefreshAccelInfo() {
    // Cleared first, so a context without the acceleration interface counts as unaccelerated and
    // GetAccelInfo ignores the adapter numbers left from before.
    accel_ = false;
    com_ptr<IRenderContextAccel> accel;
    if (context_.query(IID_IRenderContextAccel, accel) == err::ok && accel) {
        accel_ = accel->QueryAccelSupport() == err::ok;
        accel->GetAdapterInfo(&adapter_[0], &adapter_[1]);
    }
}

void CWallRenderer::CacheRenderMethod() {
    int32_t method = 0;
    // If the query fails, the last known method stays. The atomic lets GetRenderMethod read it
    // without a lock.
    if (context_win_->IsAccelerated(&method) == err::ok) render_method_.store(method, std::memory_order_release);
}

void CWallRenderer::GetAccelInfo(int32_t* kind, uint64_t* adapter) {
    CAutoLock hold(device_lock_);
    if (accel_) {
        if (kind) *kind = 3;
        // Widened before the shift, as shifting a 32-bit value by 32 is undefined. With
        // adapter_[1] = 2 and adapter_[0] = 5 the result is 0x0000000200000005. Without
        // acceleration *adapter is left unwritten.
        if (adapter) *adapter = (static_cast<uint64_t>(adapter_[1]) << 32) | adapter_[0];
    } else if (kind) {
        *kind = 0;
    }
}

// ---- IWallRenderer -------------------------------------------------------------------

ErrorCode CWallRenderer::SetRect(const OrreryRect* rect) {
    if (!rect) return err::invalid_argument;
    const OrreryRect r = AtLeastOne(*rect);
    OrreryRect old;
    {
        CAutoLock hold(shadow_lock_);
        // Copied out so the lock is free again before MoveWnd, which takes it itself.
        old = rect_;
    }
    // Compares the adjusted size: setting 0 x 0 on a wall of 1 x 1 counts as a plain move and
    // needs no pause.
    if (r.width == old.width && r.height == old.height) {
        MoveWnd(static_cast<void*>(this), &r);
    } else {
        Send_SetBool(&resize_pause_, true);
        MoveWnd(static_cast<void*>(this), &r);
        context_->SetRect(&r);
        // Queued behind the command from MoveWnd, so the live tree has its new rectangle before
        // drawing resumes.
        Post_SetBool(&resize_pause_, false);
    }
    CAutoLock hold(shadow_lock_);
    rect_ = r;
    return err::ok;
}

// ---- snapshot, window side -------------------------------------------------------------

ErrorCode CWallRenderer::Snapshot(HBITMAP* out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    // Held for the whole drawing, so setters and getters on other threads wait, while the worker
    // can go on drawing the live tree.
    CAutoLock hold(shadow_lock_);
    com_ptr<IRenderContext> memory;
    if (CreateRenderContextWin_Memory(&rect_, memory.put()) != err::ok || !memory) return err::failed;
    shadow_->RenderTo(memory.get());
    shadow_->ReleaseCollected();
    com_ptr<IRenderContextMemory> result;
    if (memory.query(IID_IRenderContextMemory, result) != err::ok || !result) return err::failed;
    result->GetBitmap(out);
    return err::ok;
}

ErrorCode CWallRenderer::SetRenderMethod(int32_t method) {
    if (method != 0 && method != 1) return err::invalid_argument;
    if (method == render_method_.load(std::memory_order_acquire)) return err::ok;
    Send_SetBool(&render_method_pause_, true);
    context_win_->SetRenderMethod(method);
    CacheRenderMethod();
    {
        CAutoLock hold(device_lock_);
        RefreshAccelInfo();
    }
    Post_SetBool(&render_method_pause_, false);
    return err::ok;
}

ErrorCode CWallRenderer::GetRenderMethod(int32_t* out) {
    if (!out) return err::invalid_argument;
    *out = render_method_.load(std::memory_order_acquire);
    return err::ok;
}

ErrorCode CWallRenderer::SetDeviceLostSink(IDeviceLostSink* sink) {
    CAutoLock hold(device_lock_);
    lost_sink_ = sink;
    lost_notified_ = false;
    return err::ok;
}

// ---- creation ------------------------------------------------------------------------------

ErrorCode CreateWallRenderer(win::hwnd window, const OrreryRect* rect, int32_t type, IWallRenderer** out) {
    // Of the types 0 to 2, only 2 selects flip mode; 0 and 1 build the same renderer here.
    if (!out || type < 0 || type > 2) return err::invalid_argument;
    *out = nullptr;
    auto* wall = new (std::nothrow) CWallRenderer(type == 2);
    if (!wall) return err::out_of_memory;
    // Owns the renderer before Init, so a failed Init destroys it on return and the destructor
    // undoes the finished steps.
    com_ptr<IWallRenderer> hold(static_cast<IWallRenderer*>(wall));
    if (!wall->Init(window, rect)) return err::failed;
    *out = hold.detach();
    return err::ok;
}

ErrorCode CreateDefaultWallRenderer(win::hwnd window, const OrreryRect* rect, IWallRenderer** out) {
    return CreateWallRenderer(window, rect, 0, out);
}

namespace {
// The type arrives in ints[0], where GContent::CreateWallRenderer puts it. A missing rectangle
// becomes null, which Init refuses, so the result is err::failed.
ErrorCode CreateWallRendererElement(const CreateArgs& args, const IID& iid, void** out) {
    if (!out) return err::invalid_argument;
    com_ptr<IWallRenderer> wall;
    const ErrorCode rc =
        CreateWallRenderer(args.window, args.has_rect ? &args.rect : nullptr, args.ints[0], wall.put());
    if (rc != err::ok) return rc;
    // The caller gets a reference of its own and the local one is dropped on return, so an
    // unsupported iid also destroys the new wall.
    return wall->QueryInterface(iid, out);
}
}  // namespace

// Has to run before the factory is asked for a wall, because GContent finds the creator through
// this slot.
void RegisterWallRendererElement() { RegisterElementCreator(FactorySlot::WallRenderer, &CreateWallRendererElement); }


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateWallRenderer(compat::win::hwnd window, const OrreryRect* rect, int32_t type,
                                       IWallRenderer** out) {
    CreateArgs args;
    args.window = window;
    if (rect != nullptr) {
        args.rect = *rect;
        // Tells a rectangle that was given from none at all, as the copied value alone could not.
        args.has_rect = true;
    }
    args.ints[0] = type;
    return CreateElement(FactorySlot::WallRenderer, args, IID_IWallRenderer, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateWallRenderer(compat::win::hwnd window, const OrreryRect* rect, IWallRenderer** out) {
    return CreateWallRenderer(window, rect, 0, out);
}

}  // namespace Orrery
