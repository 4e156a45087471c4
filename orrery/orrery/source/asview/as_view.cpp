/*
 * Shows a shared screen, its cursor, pictures and annotations in a child window. Frames and
 * cursors come in through ReceiveASData and ReceiveCursorData, are checked and handed to the inner
 * window manager mgr_, which holds the layout, and are painted through a render context if
 * ShouldDraw allows it. lock_ serialises delivery, painting and teardown across threads, and the
 * manager is gone after Destroy, so methods test it before use. Init builds a view in a fixed
 * order; callers get one from CreateASView, directly or through the factory functions at the end.
 */
#include "orrery/orrery/source/asview/as_view.h"

#include <new>

#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

namespace win = compat::win;

namespace {

const OrreryRect kWholeScene{0, 0, 0x7fffffff, 0x7fffffff};

bool ValidMode(int32_t mode) { return mode >= kPresentCentre && mode <= kPresentCustom; }

// One axis of step 8 of following the cursor: keep [start, start + size)
// inside [0, content), or centre it when it is at least as large.
int32_t KeepInside(int32_t start, int32_t size, int32_t content) {
    if (size < content) {
        // The right end is tested first: 300 wide at 800 in 1000 moves back to 700.
        if (start + size > content) start = content - size;
        if (start < 0) start = 0;
        return start;
    }
    // A negative start means a border on both sides: 1000 in 600 gives -200.
    return (content - size) / 2;
}

}  // namespace

CASView::CASView(bool flip) : flip_(flip), helper_("CASView::m_asFrameHelper", CAsFrameHelper::kCopyMode) {
    lock_.Init(0);
}

CASView::~CASView() { Destroy(); }

// Clears the caller's pointer before anything can fail. UnbindViewer nulls viewer, so a request
// made after that fails instead of reaching a released object.
int32_t CASView::AnnotationViewer::CreateAnnotationEngine(const uint8_t params[32], kqr_annotation_engine** engine) {
    if (engine) *engine = nullptr;
    if (!viewer) return annot_result::failed;
    return viewer->CreateAnnotationEngine(params, engine);
}

// ---- creation and destruction ------------------------------------------------------

bool CASView::BindViewer() {
    kqr_binding_ = COrreryRuntime::Instance().AcquireKqrShareLoader();
    if (!kqr_binding_) return false;
    auto create = kqr_binding_->EntryAs<KqrCreateViewerFn>(kKqrCreateViewerEntry);
    if (!create) return false;
    kqr_viewer* viewer = nullptr;
    const int32_t created = create(&viewer);
    // A viewer handed out with a failure is still ours to release.
    viewer_ = viewer;
    if (created != 0 || !viewer_) return false;
    kqr_viewer_setup setup;
    setup.sink = static_cast<kqr_sharing_sink*>(this);
    if (viewer_->Setup(&setup) != 0) return false;
    const kqr_viewer_setup2 second;
    return viewer_->Setup2(&second) == 0;
}

// Quiets the viewer before releasing it, and gives back the binding last, because the viewer was
// made by an entry of the module behind it. Works on a half-bound view too, such as one whose
// BindViewer failed.
void CASView::UnbindViewer() {
    if (viewer_) {
        viewer_->Deactivate();
        viewer_->Stop();
        viewer_->KqrRelease();
        viewer_ = nullptr;
    }
    annotation_viewer_.viewer = nullptr;
    if (kqr_binding_) COrreryRuntime::Instance().ReleaseKqrShareLoader(kqr_binding_);
    kqr_binding_ = nullptr;
}

// Runs in dependency order: viewer before annotator, window before render context, and that before
// the manager. A failure returns at once and leaves the finished parts for Destroy, which tests
// the manager, window, class and binding before taking each down.
bool CASView::Init(win::hwnd parent, IASViewSink* sink) {
    if (!win::is_window(parent)) return false;
    if (CMemoryBufferAllocator::Create(64, allocator_.put()) != err::ok) return false;
    if (!BindViewer()) return false;
    annotation_viewer_.viewer = viewer_;
    InitAnnoter(&lock_, &annotation_viewer_);
    if (!RegisterWindowClass()) return false;
    window_ = MakeWindow(parent, kASViewStyle | win::WS_DISABLED, OrreryRect{});
    if (!window_) return false;
    // ShouldDraw compares against this, since it calls Recover only on the window's thread.
    window_thread_ = win::current_thread_id();
    sink_ = sink;

    win::rect client;
    win::get_client_rect(window_, client);
    view_rect_ = {client.left, client.top, client.width() == 0 ? 1 : client.width(),
                  client.height() == 0 ? 1 : client.height()};
    if (!MakeRenderContext(flip_)) return false;

    mgr_ = new (std::nothrow) CInnerWndMgr();
    if (!mgr_ || !mgr_->CreateWnd(nullptr, this, &view_rect_, kInnerWndAs)) return false;
    mgr_->SetASCustomizedDrawToCallback(this, static_cast<ICustomizedDrawToCallback*>(this));
    return true;
}

// Tries flip mode only when asked and falls back to the other context when that one cannot be
// allocated or initialised, so flip is a wish and success does not tell which kind was made.
bool CASView::MakeRenderContext(bool flip) {
    context_win_.reset();
    context_.reset();
    if (flip) {
        auto* context = new (std::nothrow) CRenderContextWin_FlipMode();
        if (context) {
            com_ptr<IRenderContext> hold(static_cast<IRenderContext*>(context));
            if (context->Init(window_, &view_rect_, 0, 0) && hold) {
                context_ = hold;
                context_.query(IID_IRenderContextWin, context_win_);
                return true;
            }
        }
    }
    auto* smart = new (std::nothrow) CRenderContextWin_Smart();
    if (!smart) return false;
    com_ptr<IRenderContext> hold(static_cast<IRenderContext*>(smart));
    if (!smart->Init(window_, &view_rect_, 0)) return false;
    context_ = hold;
    context_.query(IID_IRenderContextWin, context_win_);
    return true;
}

// Takes the manager and contexts down first so that painting stops, then the helpers, the window,
// its class, and last the viewer binding. The lock is taken twice and let go in between, so other
// threads can enter there and find mgr_ null.
void CASView::Destroy() {
    {
        // The window's thread may still be painting; it checks for the manager
        // under the lock. (The lock is not held while the window's thread is
        // asked to close the window below.)
        CAutoLock hold(lock_);
        if (mgr_) {
            mgr_->DestroyWnd(this);
            delete mgr_;
            mgr_ = nullptr;
        }
        context_win_.reset();
        context_.reset();
        UninitAnnoter();
    }
    ResetControlMode();  // may talk to the window's thread: not under the lock
    {
        CAutoLock hold(lock_);
        ReleaseAlgorithm();
        helper_.Teardown();
        cursor_.reset();
        allocator_.reset();
    }
    if (window_) {
        UnregisterTouch();
        DestroyViewWindow();
    }
    if (class_registered_) {
        char name[80];
        FormatClassName(name);
        win::unregister_class(name);
        class_registered_ = false;
    }
    ReleaseRemoteResources();
    UnbindViewer();
}

// Each cast picks the base whose vtable the caller expects. IKplUnknown is reached through IASView
// every time, so two such pointers to one view compare equal.
ErrorCode CASView::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<IASView*>(this)), out);
    if (iid == IID_IASView || iid == IID_IASInput) return Answer(static_cast<IASView*>(this), out);
    if (iid == IID_IASViewExtension) return Answer(static_cast<IASViewExtension*>(this), out);
    if (iid == IID_IASAnnoter) return Answer(static_cast<IASAnnoter*>(this), out);
    if (iid == IID_IASControl) return Answer(static_cast<IASControl*>(this), out);
    if (iid == IID_IASViewWin) return Answer(static_cast<IASViewWin*>(this), out);
    if (iid == IID_IASSnapshot) return Answer(static_cast<IASSnapshot*>(this), out);
    if (iid == IID_IASInputGuard) return Answer(static_cast<IASInputGuard*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

// ---- module callbacks (no lock) ------------------------------------------------------

int32_t CASView::QueryKqrInterface(uint32_t id, void** out) {
    if (!out) return kKqrNoInterface;
    switch (id) {
        case kKqrIdSharingSink:
        case kKqrIdSharingSink2: *out = static_cast<kqr_sharing_sink*>(this); return 0;
        case kKqrIdAnnotationSink: *out = static_cast<kqr_annotation_sink*>(this); return 0;
        case kKqrIdRemoteControlSink: *out = static_cast<kqr_remote_control_sink*>(this); return 0;
        default: return kKqrNoInterface;
    }
}

int32_t CASView::OnSharingEvent(intptr_t a, intptr_t b, intptr_t c) {
    if (IASViewSink* sink = sink_) sink->OnSharingEvent(a, b, c);
    return 0;
}

// ---- frames and cursor ---------------------------------------------------------------

bool CASView::GetASSizes(ASSizes* sizes) {
    *sizes = ASSizes{};
    // The sizes are zeroed above before this can fail, and callers that ignore the result, such as
    // GetASFrameSize, rely on those zeros.
    com_ptr<IContainer> frame;
    if (!mgr_ || !mgr_->GetASFrame(this, frame.put()) || !frame) return false;
    const OrreryRect r = GetASFrameRect(frame.get());
    const OrrerySize screen = GetFrameSize_A7D81FA9(frame.get());
    const OrrerySize source = GetFrameSize_B75045DC(frame.get());
    sizes->frame[0] = r.width, sizes->frame[1] = r.height;
    sizes->screen[0] = screen.width, sizes->screen[1] = screen.height;
    sizes->source[0] = source.width, sizes->source[1] = source.height;
    return true;
}

// Turns the cursor's position on the sharer's screen into a rectangle in the received frame. With
// a 1920 wide screen and a 960 wide frame, x 400 becomes 200.
bool CASView::CursorRectInFrame(IContainer* cursor, OrreryRect* rect) {
    ASSizes sizes;
    if (!cursor || !GetASSizes(&sizes)) return false;
    // Without the sharer's screen size there is no scale to place it by
    // (the scale would divide by 0).
    if (sizes.screen[0] <= 0 || sizes.screen[1] <= 0) return false;
    const OrrerySize position = GetFrameSize_872A3203(cursor);
    const OrrerySize hot = GetFrameSize_064DFF84(cursor);
    const OrrerySize image = GetFrameSize_C5550B6D(cursor);
    const OrrerySize display = GetFrameSize_6983DA5F(cursor);
    if (image.width <= 0 || image.height <= 0) return false;
    // The hot spot is given in image pixels and has to be scaled to the displayed size: hot 16 in
    // an image 32 wide shown at 64 gives 32, so a cursor at 100 starts at 68.
    const float hx = static_cast<float>(hot.width) * static_cast<float>(display.width) / static_cast<float>(image.width);
    const float hy =
        static_cast<float>(hot.height) * static_cast<float>(display.height) / static_cast<float>(image.height);
    const OrreryRect on_screen{position.width - static_cast<int32_t>(hx), position.height - static_cast<int32_t>(hy),
                               display.width, display.height};
    *rect = ScaleBySize(OrrerySize{sizes.screen[0], sizes.screen[1]}, OrrerySize{sizes.frame[0], sizes.frame[1]},
                        on_screen);
    return true;
}

ErrorCode CASView::ReceiveCursorData(IContainer* cursor) {
    if (!IsValidCursorFrame(cursor)) return err::failed;
    CAutoLock hold(lock_);
    if (cursor_.get() != cursor) cursor_ = com_ptr<IContainer>(cursor);
    if (TakeCursorInSystemMode(cursor)) return err::ok;
    if (!mgr_) return err::ok;
    mgr_->SetASCursor(this, cursor);
    OrreryRect rect;
    if (CursorRectInFrame(cursor, &rect)) {
        // The rectangle is set and the viewport moved before painting, so one paint shows both.
        mgr_->SetASCursorRect(this, &rect);
        FollowCursor();
        if (ShouldDraw()) PaintScene();
    }
    return err::ok;
}

ErrorCode CASView::ReceiveASData(IContainer* frame) {
    // Screens come from a peer: checked (buffer length, rectangle) before anything changes.
    if (!IsValidASFrame(frame)) return err::invalid_argument;
    CAutoLock hold(lock_);
    // Taken before the manager gets the new frame; with no earlier frame the sizes are 0, so the
    // first frame counts as a change.
    ASSizes before;
    GetASSizes(&before);
    com_ptr<IContainer> prepared;
    if (!helper_.PrepareFrame(frame, prepared.put()) || !prepared) return err::failed;
    if (!mgr_) return err::ok;
    mgr_->SetASFrame(this, prepared.get());
    if (ShouldDraw()) PaintScene();
    ASSizes after;
    GetASSizes(&after);
    const bool frame_changed = before.frame[0] != after.frame[0] || before.frame[1] != after.frame[1];
    if (frame_changed && sink_) {
        const uint32_t old_size[2] = {static_cast<uint32_t>(before.frame[0]), static_cast<uint32_t>(before.frame[1])};
        const uint32_t new_size[2] = {static_cast<uint32_t>(after.frame[0]), static_cast<uint32_t>(after.frame[1])};
        // Called with lock_ held and after the new frame was set, so the sink must not wait for
        // another thread that needs this view.
        sink_->OnASSizeChanged(old_size, new_size);
    }
    // A changed source size matters even when the frame size stays, because
    // UpdateAnnotationGeometry derives its scale from it.
    if (frame_changed || before.source[0] != after.source[0] || before.source[1] != after.source[1])
        OnLayoutChanged();
    return err::ok;
}

// Scrolls the view just far enough to keep the cursor out of a 15 percent margin at each edge: it
// shrinks the viewport by the margins, pushes that rectangle until it contains the cursor, grows
// it back and keeps the result inside the scaled frame. Expects lock_ to be held, as
// ReceiveCursorData does.
void CASView::FollowCursor() {
    if (!cursor_ || !mgr_) return;
    const OrrerySize p0 = GetFrameSize_872A3203(cursor_.get());
    int32_t fitting = 0, overflowing = 0;
    mgr_->GetASPresentMode(this, &fitting, &overflowing);
    ASSizes sizes;
    const bool held = GetASSizes(&sizes);
    OrreryRect c;
    const bool placed = held && CursorRectInFrame(cursor_.get(), &c);
    // Follows only when switched on, when an overflowing frame is centred, and when the cursor
    // moved and is not wholly left of or above the frame. A cursor repeated at the same place thus
    // leaves a viewport set by hand alone.
    if (placed && sizes.frame[0] != 0 && sizes.frame[1] != 0 && follow_ == 1 && overflowing == kPresentCentre &&
        (p0.width != last_position_.x || p0.height != last_position_.y) &&
        (c.x > 0 || c.x + c.width > 0) && (c.y > 0 || c.y + c.height > 0)) {
        float s = 1.0f;
        mgr_->GetScaleFactor(this, &s);
        OrreryPoint v;
        mgr_->GetViewportOrg(this, &v);
        const int32_t w = view_rect_.width, h = view_rect_.height;
        const int32_t mx = static_cast<int32_t>(static_cast<float>(w) * 0.15f);
        const int32_t my = static_cast<int32_t>(static_cast<float>(h) * 0.15f);
        OrreryRect m{v.x + mx, v.y + my, w - 2 * mx, h - 2 * my};
        // Screen pixels per frame pixel; dividing by it and multiplying by the scale gives the
        // cursor's place in the scaled frame, the space the viewport origin is in.
        const float per_x = static_cast<float>(sizes.screen[0]) / static_cast<float>(sizes.frame[0]);
        const float per_y = static_cast<float>(sizes.screen[1]) / static_cast<float>(sizes.frame[1]);
        const int32_t px = static_cast<int32_t>(static_cast<float>(p0.width) / per_x * s);
        const int32_t py = static_cast<int32_t>(static_cast<float>(p0.height) / per_y * s);
        // In a view 1000 wide with its viewport at 0, the inner part spans 150 to 850; a cursor at
        // 900 moves it to 200, and taking off the margin gives a viewport at 50.
        if (px > m.x + m.width) m.x = px - m.width;
        if (px < m.x) m.x = px;
        if (py > m.y + m.height) m.y = py - m.height;
        if (py < m.y) m.y = py;
        m = {m.x - mx, m.y - my, m.width + 2 * mx, m.height + 2 * my};
        m.x = KeepInside(m.x, m.width, static_cast<int32_t>(static_cast<float>(sizes.frame[0]) * s));
        m.y = KeepInside(m.y, m.height, static_cast<int32_t>(static_cast<float>(sizes.frame[1]) * s));
        if (m.x != v.x || m.y != v.y) {
            const OrreryPoint moved{m.x, m.y};
            mgr_->SetViewportOrg(this, &moved);
            OnLayoutChanged();
        }
    }
    // Stored even when nothing was followed, so switching following on waits for the next move
    // instead of jumping.
    last_position_ = {p0.width, p0.height};
}

bool CASView::ShouldDraw() {
    if (!context_win_) return false;
    int32_t state = 0;
    context_win_->GetDeviceState(&state);
    switch (state) {
        case 1: return false;
        case 2:
            // Recover is called on the window's thread alone; other threads only mark the window
            // for repainting, which brings the work to that thread.
            if (win::current_thread_id() == window_thread_) return context_win_->Recover() == err::ok;
            if (window_ && win::is_window_visible(window_)) InvalidateWindow();
            return false;
        case 3:
            // The flag keeps further frames from posting the message again, since each arriving
            // frame comes through here.
            if (!recreate_posted_ && window_) {
                recreate_posted_ = true;
                win::post_message(window_, kASViewRecreateMessage, 0, 0);
            }
            return false;
        default: return true;
    }
}

// Needs mgr_ and context_ to be set and lock_ held; callers test mgr_ and ShouldDraw first.
void CASView::PaintScene() {
    mgr_->PrepareScene(&kWholeScene, context_.get());
    context_->BeginFrame();
    mgr_->DrawScene(&kWholeScene, context_.get());
    context_->Present();  // its result is not examined
}

void CASView::UpdateAnnotationGeometry() {
    CAutoLock hold(lock_);
    ASSizes sizes;
    if (!mgr_ || !GetASSizes(&sizes)) return;
    OrreryRect src, dst;
    mgr_->GetASLayout(this, &src, &dst);
    if (sizes.frame[0] == 0 || sizes.frame[1] == 0 || src.IsEmpty() || dst.IsEmpty()) return;
    // Without an AS source size the annotation has no scale: leave it as it is.
    if (sizes.source[0] <= 0 || sizes.source[1] <= 0) return;
    // src is in frame pixels and the annotation works in source pixels, so it is converted first.
    // A frame 1280 wide from a source 2560 wide turns a 640 wide src into 1280; shown at dst 640,
    // the scale is 0.5.
    const OrreryRect scaled = ScaleBySize(OrrerySize{sizes.frame[0], sizes.frame[1]},
                                          OrrerySize{sizes.source[0], sizes.source[1]}, src);
    if (scaled.width == 0) return;
    const float scale = static_cast<float>(dst.width) / static_cast<float>(scaled.width);
    const OrreryRect window_rect{0, 0, view_rect_.width, view_rect_.height};
    UpdateGeometry(window_, &window_rect, &dst, scale);
}

// ---- IASView -------------------------------------------------------------------------

ErrorCode CASView::AddPic(int32_t place, uint32_t id, const RenderPicDesc* desc) {
    if (!desc || !desc->bitmap) return err::invalid_argument;
    CAutoLock hold(lock_);
    com_ptr<IContainer> picture;
    if (!CreateVideoFrameFromImage(desc->bitmap, allocator_.get(), picture.put())) return err::failed;
    if (mgr_) mgr_->AddPic(this, place, id, desc, picture.get());
    return err::ok;
}

ErrorCode CASView::DelPic(int32_t place, uint32_t id) {
    CAutoLock hold(lock_);
    if (mgr_) mgr_->DelPic(this, place, id);
    return err::ok;
}

ErrorCode CASView::GetPic(int32_t place, uint32_t id, RenderPicDesc* desc) {
    if (!desc) return err::invalid_argument;
    CAutoLock hold(lock_);
    return mgr_ && mgr_->GetPic(this, place, id, desc, nullptr) ? err::ok : err::nothing;
}

// The frame and cursor are held in several places and each is cleared; a null cursor_ makes
// FollowCursor return at once. Nothing is painted here, so the window keeps its picture until the
// next paint.
ErrorCode CASView::ClearASData() {
    CAutoLock hold(lock_);
    if (mgr_) {
        mgr_->ClearASData(this);
        mgr_->ClearASCursor(this);
    }
    helper_.Reset();
    cursor_.reset();
    return err::ok;
}

// Hands the view's own lock to the caller: frames and cursors from other threads wait until the
// matching Unlock, so it must be released on every path.
ErrorCode CASView::Lock() {
    lock_.Enter();
    return err::ok;
}

ErrorCode CASView::Unlock() {
    lock_.Leave();
    return err::ok;
}

ErrorCode CASView::Redraw() {
    CAutoLock hold(lock_);
    if (mgr_ && ShouldDraw()) PaintScene();
    return err::ok;
}

ErrorCode CASView::SetBgClr(const OrreryColor* color) {
    if (!color) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (mgr_) mgr_->SetBgClr(this, color);
    return err::ok;
}

ErrorCode CASView::GetBgClr(OrreryColor* color) {
    if (!color) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (mgr_) mgr_->GetBgClr(this, color);
    return err::ok;
}

ErrorCode CASView::SetWindowRect(int32_t x, int32_t y, int32_t width, int32_t height) {
    CAutoLock hold(lock_);
    if (window_) {
        win::move_window(window_, x, y, width, height, false);
        InvalidateWindow();
    }
    const OrreryRect r{x, y, width == 0 ? 1 : width, height == 0 ? 1 : height};
    // Only the size is compared. A move at the same size leaves the manager, the context and the
    // position stored in view_rect_ as they were; the window itself has already been moved.
    if (r.width != view_rect_.width || r.height != view_rect_.height) {
        if (mgr_) mgr_->MoveWnd(this, &r);
        if (context_) context_->SetRect(&r);
        view_rect_ = r;
    }
    OnLayoutChanged();
    return err::ok;
}

ErrorCode CASView::SetPresentMode(int32_t fitting, int32_t overflowing) {
    if (!ValidMode(fitting) || !ValidMode(overflowing)) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (mgr_) mgr_->SetASPresentMode(this, fitting, overflowing);
    OnLayoutChanged();
    return err::ok;
}

ErrorCode CASView::GetPresentMode(int32_t* fitting, int32_t* overflowing) {
    CAutoLock hold(lock_);
    int32_t f = 0, o = 0;
    if (mgr_) mgr_->GetASPresentMode(this, &f, &o);
    if (fitting) *fitting = f;
    if (overflowing) *overflowing = o;
    return err::ok;
}

ErrorCode CASView::GetASFrameSize(int32_t* width, int32_t* height) {
    CAutoLock hold(lock_);
    ASSizes sizes;
    GetASSizes(&sizes);
    if (width) *width = sizes.frame[0];
    if (height) *height = sizes.frame[1];
    return err::ok;
}

ErrorCode CASView::SetViewportOrg(int32_t x, int32_t y) {
    CAutoLock hold(lock_);
    const OrreryPoint origin{x, y};
    if (mgr_) mgr_->SetViewportOrg(this, &origin);
    OnLayoutChanged();
    return err::ok;
}

ErrorCode CASView::GetViewportOrg(int32_t* x, int32_t* y) {
    CAutoLock hold(lock_);
    OrreryPoint origin;
    if (mgr_) {
        OrreryRect src, dst;
        mgr_->GetASLayout(this, &src, &dst);
        if (!src.IsEmpty() && !dst.IsEmpty()) {
            // Folds the border into the origin: src.x 200 with dst.x 0 gives 200 when scrolled,
            // src.x 0 with dst.x 50 gives -50 when centred. Without a frame there is no layout,
            // and the stored origin is used.
            origin = {src.x - dst.x, src.y - dst.y};
        } else {
            mgr_->GetViewportOrg(this, &origin);
        }
    }
    if (x) *x = origin.x;
    if (y) *y = origin.y;
    return err::ok;
}

ErrorCode CASView::SetScaleFactor(float factor) {
    CAutoLock hold(lock_);
    if (mgr_) mgr_->SetScaleFactor(this, factor);
    OnLayoutChanged();
    return err::ok;
}

ErrorCode CASView::GetScaleFactor(float* factor) {
    if (!factor) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (mgr_) mgr_->GetScaleFactor(this, factor);
    return err::ok;
}

ErrorCode CASView::GetASLayout(uint32_t frame_size[2], OrreryRect* src, int32_t window_size[2], OrreryRect* dst) {
    if (!frame_size || !src || !window_size || !dst) return err::invalid_argument;
    CAutoLock hold(lock_);
    ASSizes sizes;
    GetASSizes(&sizes);
    frame_size[0] = static_cast<uint32_t>(sizes.frame[0]);
    frame_size[1] = static_cast<uint32_t>(sizes.frame[1]);
    window_size[0] = view_rect_.width;
    window_size[1] = view_rect_.height;
    *src = OrreryRect{};
    *dst = OrreryRect{};
    if (mgr_) mgr_->GetASLayout(this, src, dst);
    return err::ok;
}

ErrorCode CASView::SetFollowCursor(int32_t follow) {
    CAutoLock hold(lock_);
    // Only the low byte counts: 256 is stored as 0. FollowCursor follows for exactly 1, so 2 does
    // not switch it on.
    follow_ = follow & 0xFF;
    return err::ok;
}

ErrorCode CASView::ASPreferenceForVideoContent(int32_t prefer) {
    CAutoLock hold(lock_);
    if (mgr_) mgr_->SetASPreferenceForVideoContent(this, prefer);
    return err::ok;
}

ErrorCode CASView::GetDrawToRect(const int32_t frame_size[2], const int32_t window_size[2], OrreryRect* dst) {
    if (!frame_size || !window_size || !dst) return err::invalid_argument;
    ASSizes sizes;
    GetASSizes(&sizes);
    // The only value taken from the current frame: the sizes to fit come from the caller, and the
    // reference is 0 by 0 when there is no frame.
    const uint32_t reference[2] = {static_cast<uint32_t>(sizes.screen[0]), static_cast<uint32_t>(sizes.screen[1])};
    ComputePresentRect(frame_size, window_size, reference, dst);
    return err::ok;
}

// ---- IASViewWin ----------------------------------------------------------------------

ErrorCode CASView::OnDisplayChange() {
    CAutoLock hold(lock_);
    if (context_win_) context_win_->OnDisplayChange();
    return err::ok;
}

ErrorCode CASView::SetRenderMethod(int32_t method) {
    if (method != 0 && method != 1) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (context_win_) context_win_->SetRenderMethod(method);
    return err::ok;
}

ErrorCode CASView::GetRenderMethod(int32_t* accelerated) {
    if (!accelerated) return err::invalid_argument;
    CAutoLock hold(lock_);
    if (context_win_) context_win_->IsAccelerated(accelerated);
    return err::ok;
}

// ---- creation ------------------------------------------------------------------------

ErrorCode CreateASView(win::hwnd parent, int32_t type, IASViewSink* sink, IASView** out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    if (type < 0 || type > 2) return err::invalid_argument;
    // Type 2 asks for flip mode; 0 and 1 build the same view here.
    CASView* view = new (std::nothrow) CASView(type == 2);
    if (!view) return err::out_of_memory;
    // Keeps the view alive through Init. The caller's reference comes from QueryInterface below,
    // so the final Release drops just this one; after a failed Init, Release gives up the only
    // reference taken here.
    view->AddRef();
    if (!view->Init(parent, sink)) {
        view->Release();
        return err::failed;
    }
    const ErrorCode rc = view->QueryInterface(IID_IASView, reinterpret_cast<void**>(out));
    view->Release();
    return rc;
}

ErrorCode CreateASViewDefault(win::hwnd parent, IASViewSink* sink, IASView** out) {
    return CreateASView(parent, 0, sink, out);
}

namespace {

ErrorCode CreateFromArgs(int32_t type, const CreateArgs& args, const IID& iid, void** out) {
    if (!out) return err::invalid_argument;
    IASView* view = nullptr;
    // pointers[0] is untyped, so it has to hold exactly an IASViewSink pointer, as
    // GContent::CreateASView stores it; another base of the same object would give a wrong
    // address.
    const ErrorCode rc = CreateASView(args.window, type, static_cast<IASViewSink*>(args.pointers[0]), &view);
    if (rc != err::ok) return rc;
    const ErrorCode q = view->QueryInterface(iid, out);
    view->Release();
    return q;
}

ErrorCode CreateASViewElement(const CreateArgs& args, const IID& iid, void** out) {
    return CreateFromArgs(args.ints[0], args, iid, out);
}

ErrorCode CreateASViewDefaultElement(const CreateArgs& args, const IID& iid, void** out) {
    return CreateFromArgs(0, args, iid, out);
}

}  // namespace

// Has to run before GContent::CreateASView, which finds its creator through the ASView slot.
void RegisterASViewElement() {
    RegisterElementCreator(FactorySlot::ASView, &CreateASViewElement);
    RegisterElementCreator(FactorySlot::ASViewDefaultType, &CreateASViewDefaultElement);
}


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateASView(compat::win::hwnd window, int32_t type, IASViewSink* sink, IASView** out) {
    // Entry 0 of ints and pointers is where CreateASViewElement and CreateFromArgs look for type
    // and sink; the places must agree.
    CreateArgs args;
    args.window = window;
    args.ints[0] = type;
    args.pointers[0] = sink;
    return CreateElement(FactorySlot::ASView, args, IID_IASView, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateASView(compat::win::hwnd window, IASViewSink* sink, IASView** out) {
    return CreateASView(window, 0, sink, out);
}

}  // namespace Orrery
