/*
 * Carries frames from Receive to a render context bound to a window. By present mode a frame is
 * drawn at once, parked in a single pending slot until Redraw takes it, or parked and drawn by a
 * task worker through OnTask. These paths meet in DrawFrame, which gives the frame to the inner
 * window manager, updates the face framing and draws the scene if the device allows. lock_ guards
 * the manager and the drawing, pending_lock_ the slot and the worker reference; where both are
 * held, lock_ is taken first. Init must have succeeded before use, as many methods use the manager
 * unchecked.
 */
#include "orrery/orrery/source/render/video_renderer.h"

#include <new>

#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

namespace win = compat::win;

namespace {

// Origin zero with the largest int32 extents, so a scene pass given this region leaves out nothing
// that lies at non-negative coordinates.
const OrreryRect kWholeScene{0, 0, 0x7fffffff, 0x7fffffff};

// Only these two turns exchange width and height; 180 degrees keeps them.
bool IsQuarterTurn(int32_t degrees) { return degrees == 90 || degrees == 270; }

}  // namespace

CVideoRenderer::CVideoRenderer(IKplUnknown* outer) : CKplUnknown2(outer) {
    lock_.Init(0);
    pending_lock_.Init(0);
}

CVideoRenderer::~CVideoRenderer() { Uninit(); }

// Cancels the outstanding draw task here because Uninit drops the worker without cancelling. lock_
// is not held: the cancel waits for a running OnTask, which needs that lock to finish.
void CVideoRenderer::FinalRelease() {
    if (worker_) worker_->CancelTask(this);
}

// Also runs through the destructor after a failed Init, so it has to cope with members that were
// never set. The worker reference goes before the box it came from, and the manager's window is
// destroyed before the contexts are released.
void CVideoRenderer::Uninit() {
    worker_.reset();
    if (worker_box_) COrreryRuntime::Instance().ReleaseTaskWorker(worker_box_);
    worker_box_ = nullptr;
    if (mgr_) {
        mgr_->DestroyWnd(this);
        mgr_.reset();
    }
    context_win_.reset();
    context_.reset();
    {
        CAutoLock hold(pending_lock_);
        pending_.reset();
    }
    ReleaseAlgorithm();
    window_ = nullptr;
    window_thread_ = 0;
    size_sink_ = nullptr;
    allocator_.reset();
}

bool CVideoRenderer::ClientRect(OrreryRect* rect) const {
    win::rect client;
    if (!win::get_client_rect(window_, client)) return false;
    // An empty client area, as a minimised window has, is reported as 1 x 1 so that later sizes
    // are never zero.
    const int32_t w = client.right - client.left, h = client.bottom - client.top;
    *rect = {client.left, client.top, w == 0 ? 1 : w, h == 0 ? 1 : h};
    return true;
}

// Types 0 and 1 get the smart context, 2 and 3 the flip-mode one, with 3 also passing flag 1 and
// dropping the background. The call must come from the window's own thread, whose id is kept
// because ShouldDraw recovers the device only there. A failure returns with some members already
// set and leaves their release to Uninit.
bool CVideoRenderer::Init(win::hwnd window, int32_t type, IVideoSizeChangeSink* sink) {
    if (type < 0 || type > 3 || !win::is_window(window)) return false;
    if (win::get_window_thread_id(window) != win::current_thread_id()) return false;
    if (CMemoryBufferAllocator::Create(64, allocator_.put()) != err::ok) return false;
    window_ = window;
    OrreryRect rect;
    if (!ClientRect(&rect)) return false;
    mgr_ = std::make_unique<CInnerWndMgr>();
    if (!mgr_->CreateWnd(nullptr, this, &rect, kInnerWndVideo)) return false;
    if (type <= 1) {
        auto* smart = new (std::nothrow) CRenderContextWin_Smart();
        if (!smart) return false;
        com_ptr<IRenderContext> hold(static_cast<IRenderContext*>(smart));
        smart->Init(window, &rect, 0);
        context_ = hold;
    } else {
        auto* flip = new (std::nothrow) CRenderContextWin_FlipMode();
        if (!flip) return false;
        // The holder takes the object before its Init runs, so the early return below releases it.
        com_ptr<IRenderContext> hold(static_cast<IRenderContext*>(flip));
        if (!flip->Init(window, &rect, 0, type == 3 ? 1 : 0)) return false;
        context_ = hold;
        if (type == 3) mgr_->SetStyle(this, kStyleNoBackground);
    }
    if (context_.query(IID_IRenderContextWin, context_win_) != err::ok || !context_win_) return false;
    window_thread_ = win::get_window_thread_id(window);
    size_sink_ = sink;
    type_ = type;
    return true;
}

ErrorCode CVideoRenderer::NonDelegatingQueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IVideoRenderer || iid == IID_IVideoInput) return Answer(static_cast<IVideoRenderer*>(this), out);
    if (iid == IID_IVideoRendererWin) return Answer(static_cast<IVideoRendererWin*>(this), out);
    // Offered only when a flip-mode context was made. type_ is set at the end of Init, so the
    // answer is meaningful only after that.
    if (iid == IID_IVideoRendererWin_FlipMode) {
        if (type_ == 2 || type_ == 3) return Answer(static_cast<IVideoRendererWin_FlipMode*>(this), out);
        return err::no_interface;
    }
    if (iid == IID_IVideoStatistics) return Answer(static_cast<IVideoStatistics*>(this), out);
    if (iid == IID_IVideoSnapshot) return Answer(static_cast<IVideoSnapshot*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoAccelInput) return Answer(static_cast<IVideoAccelInput*>(this), out);
    if (iid == IID_IVideoRendererAdvanced) return Answer(static_cast<IVideoRendererAdvanced*>(this), out);
    return CKplUnknown2::NonDelegatingQueryInterface(iid, out);
}

// ---- frames --------------------------------------------------------------------

void CVideoRenderer::StorePending(IContainer* frame, bool* was_pending) {
    // There is one slot, not a queue: a newer frame replaces one that was not drawn yet, so slow
    // drawing skips frames instead of falling behind.
    CAutoLock hold(pending_lock_);
    if (was_pending) *was_pending = static_cast<bool>(pending_);
    pending_ = com_ptr<IContainer>(frame);
}

// Moves the frame out so that the caller can draw it without holding the pending lock. Returns
// null when nothing waits, which DrawFrame takes as a request to repaint.
com_ptr<IContainer> CVideoRenderer::TakePending() {
    CAutoLock hold(pending_lock_);
    com_ptr<IContainer> taken = std::move(pending_);
    pending_.reset();
    return taken;
}

// Asks for a paint without erasing the background. For a hidden window nothing is requested, and a
// parked frame stays in its slot.
void CVideoRenderer::Invalidate() {
    if (win::is_window_visible(window_)) win::invalidate_rect(window_, nullptr, false);
}

// The result tells only whether the frame was valid, not whether it was drawn. The counter
// likewise includes frames that are replaced in the slot before a draw.
ErrorCode CVideoRenderer::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, 0)) return err::invalid_argument;
    frame_count_.fetch_add(1, std::memory_order_relaxed);
    // The mode is read without lock_, so in modes 1 and 2 the sender is not held up by a draw in
    // progress.
    switch (present_mode_.load(std::memory_order_acquire)) {
        case 1:
            StorePending(frame, nullptr);
            Invalidate();
            break;
        case 2: {
            // The post happens under the pending-frame lock, which also guards
            // the worker reference, so a frame never waits for a draw.
            CAutoLock hold(pending_lock_);
            const bool was_pending = static_cast<bool>(pending_);
            pending_ = com_ptr<IContainer>(frame);
            // A full slot means a task is already on its way, so only the change from empty to
            // full posts. Three frames arriving before the worker runs cause one post, and only
            // the third is drawn.
            if (!was_pending && worker_) worker_->PostTask(this);
            break;
        }
        default: {
            // Mode 0 draws on the sender's thread, which therefore waits for any other holder of
            // lock_.
            CAutoLock hold(lock_);
            DrawFrame(frame);
            break;
        }
    }
    return err::ok;
}

// The slot is emptied before waiting for lock_, so a frame that arrives during the wait finds it
// empty and posts a task of its own. If the slot was cleared meanwhile, the current scene is
// simply drawn again.
void CVideoRenderer::OnTask() {
    com_ptr<IContainer> frame = TakePending();
    CAutoLock hold(lock_);
    DrawFrame(frame.get());
}

// Size of the manager's current frame as the viewer sees it: a valid area of 1280 x 720 turned by
// 90 degrees gives 720 x 1280. Without a manager or a frame it is 0 x 0.
void CVideoRenderer::ShownSize(int32_t out[2]) {
    out[0] = out[1] = 0;
    com_ptr<IContainer> frame;
    if (!mgr_ || !mgr_->GetFrame(this, frame.put()) || !frame) return;
    const OrreryRect v = GetFrameRect(frame.get());
    out[0] = v.width;
    out[1] = v.height;
    if (IsQuarterTurn(GetFrameRotationValue(frame.get()))) std::swap(out[0], out[1]);
}

// Turns the face list attached to a frame into the source and destination rectangles of the video.
// DrawFrame calls it for each new frame and OnSize for a new window size, since the result depends
// on both.
void CVideoRenderer::UpdateFraming(IContainer* frame, const OrreryRect& window) {
    OrreryRect src, dst;
    bool suppressed = false;
    if (frame) frame->GetBool(key::video_composed, &suppressed);
    const uint8_t* faces = frame ? GetAttributeBufferData(frame, key::video_faces) : nullptr;
    const uint32_t face_bytes = frame ? GetAttributeBufferLength(frame, key::video_faces) : 0;
    // The length is checked before the detectors get the raw pointer, so a list shorter than
    // kFaceListSize counts as no faces. Empty windows and frames marked as composed are not framed
    // either.
    if (framing_mode_ != 0 && !suppressed && faces && face_bytes >= kFaceListSize && window.width != 0 &&
        window.height != 0) {
        if (!framing_started_) {
            Reset();  // every framing run starts with a fresh library interface
            framing_started_ = true;
        }
        const OrreryRect valid = GetFrameRect(frame);
        int32_t rotation = GetFrameRotationValue(frame);
        // Any other angle, such as 45 or 450, is treated as no rotation.
        if (rotation != 90 && rotation != 180 && rotation != 270) rotation = 0;
        const int32_t a[4] = {valid.x, valid.y, valid.width, valid.height};
        const int32_t b[4] = {window.x, window.y, window.width, window.height};
        int32_t out_a[4], out_b[4];
        bool ok = false;
        if (framing_mode_ == 1) ok = DetectFaces_A(rotation, a, b, faces, out_a, out_b);
        if (framing_mode_ == 2) ok = DetectFaces_B(rotation, a, b, faces, out_a, out_b);
        // A failed detection leaves both rectangles at their defaults but does not end the run, so
        // the next frame goes on without a Reset.
        if (ok) {
            src = {out_a[0], out_a[1], out_a[2], out_a[3]};
            dst = {out_b[0], out_b[1], out_b[2], out_b[3]};
        }
    } else {
        // Ends the run: the next frame that can be framed starts again with a Reset.
        framing_started_ = false;
    }
    // Set even when nothing was framed, so that the rectangles of an earlier frame do not stay in
    // force.
    mgr_->SetFrameRects(this, &src, &dst);
}

// Callers hold lock_. A null frame keeps the manager's current one and only draws the scene again.
void CVideoRenderer::DrawFrame(IContainer* frame) {
    if (!mgr_) return;
    if (frame) {
        int32_t old_size[2], new_size[2];
        // ShownSize reads the frame held by the manager, so the old size has to be taken before
        // SetFrame replaces it.
        ShownSize(old_size);
        mgr_->SetFrame(this, frame);
        OrreryRect window;
        mgr_->GetWndRect(this, &window);
        UpdateFraming(frame, window);
        ShownSize(new_size);
        // The first frame is reported as a change from 0 x 0. The sink is called with lock_ held,
        // so it should return quickly and not wait for a thread that needs the renderer.
        if (size_sink_ && (old_size[0] != new_size[0] || old_size[1] != new_size[1]))
            size_sink_->OnVideoSizeChanged(old_size, new_size);
    }
    // The frame is already stored at this point, so if the device cannot draw now, a later Redraw
    // still shows it.
    if (ShouldDraw()) DrawScene();
}

// Turns the device state into a decision. State 1 skips the draw, 2 needs a recovery first, 3 is
// reported to the sink as a lost device, and any other value draws.
bool CVideoRenderer::ShouldDraw() {
    if (!context_win_) return false;
    int32_t state = 0;
    context_win_->GetDeviceState(&state);
    switch (state) {
        case 1: return false;
        case 2:
            if (win::current_thread_id() == window_thread_) return context_win_->Recover() == err::ok;
            // Recovery belongs to the window's thread. Invalidating makes the system send the
            // paint there, and this draw is given up.
            Invalidate();
            return false;
        case 3:
            if (lost_sink_ && !lost_notified_) {
                // Set before the call, so a draw started from inside the sink does not report the
                // loss twice. SetDeviceLostSink clears it.
                lost_notified_ = true;
                lost_sink_->OnDeviceLost();
            }
            return false;
        default: return true;
    }
}

// Preparation comes before BeginFrame, and the drawing itself lies between BeginFrame and Present.
// Callers must have passed ShouldDraw, which asks for the device state afresh before each scene.
void CVideoRenderer::DrawScene() {
    mgr_->PrepareScene(&kWholeScene, context_.get());
    context_->BeginFrame();
    mgr_->DrawScene(&kWholeScene, context_.get());
    context_->Present();  // its result is not examined
}

// ---- IVideoRenderer --------------------------------------------------------------

ErrorCode CVideoRenderer::AddPic(int32_t place, uint32_t id, const RenderPicDesc* desc) {
    if (!desc || !desc->bitmap) return err::invalid_argument;
    CAutoLock hold(lock_);
    com_ptr<IContainer> picture;
    // The bitmap is turned into a container of the renderer's own kind before the manager sees it.
    // The method itself draws nothing; the picture shows with the next scene.
    if (!CreateVideoFrameFromImage(desc->bitmap, allocator_.get(), picture.put())) return err::failed;
    mgr_->AddPic(this, place, id, desc, picture.get());
    return err::ok;
}

ErrorCode CVideoRenderer::DelPic(int32_t place, uint32_t id) {
    CAutoLock hold(lock_);
    mgr_->DelPic(this, place, id);
    return err::ok;
}

// err::nothing tells that the manager has no such picture, as distinct from a bad argument.
ErrorCode CVideoRenderer::GetPic(int32_t place, uint32_t id, RenderPicDesc* desc) {
    if (!desc) return err::invalid_argument;
    CAutoLock hold(lock_);
    return mgr_->GetPic(this, place, id, desc, nullptr) ? err::ok : err::nothing;
}

ErrorCode CVideoRenderer::ClearVideo() {
    CAutoLock hold(lock_);
    // The parked frame must go too, or the next task or Redraw would bring the cleared video back.
    // A task already posted then finds the slot empty and only repaints.
    TakePending();
    mgr_->ClearVideo(this);
    return err::ok;
}

// Holds the renderer lock across several calls. Each Lock needs its Unlock; until then draws from
// other threads wait, including mode 0 senders and the worker.
ErrorCode CVideoRenderer::Lock() {
    lock_.Enter();
    return err::ok;
}

ErrorCode CVideoRenderer::Unlock() {
    lock_.Leave();
    return err::ok;
}

// Draws whatever is parked, which is how a mode 1 frame reaches the screen. With an empty slot the
// current scene is drawn again, so it also serves plain repaints.
ErrorCode CVideoRenderer::Redraw() {
    CAutoLock hold(lock_);
    com_ptr<IContainer> frame = TakePending();
    DrawFrame(frame.get());
    return err::ok;
}

ErrorCode CVideoRenderer::SetBgClr(const OrreryColor* color) {
    if (!color) return err::invalid_argument;
    CAutoLock hold(lock_);
    mgr_->SetBgClr(this, color);
    return err::ok;
}

ErrorCode CVideoRenderer::GetBgClr(OrreryColor* color) {
    if (!color) return err::invalid_argument;
    CAutoLock hold(lock_);
    mgr_->GetBgClr(this, color);
    return err::ok;
}

ErrorCode CVideoRenderer::SetAspectRatio(int32_t mode) {
    if (mode < 0 || mode > 2) return err::invalid_argument;
    CAutoLock hold(lock_);
    mgr_->SetAspectRatio(this, mode);
    return err::ok;
}

ErrorCode CVideoRenderer::GetAspectRatio(int32_t* mode) {
    if (!mode) return err::invalid_argument;
    CAutoLock hold(lock_);
    mgr_->GetAspectRatio(this, mode);
    return err::ok;
}

ErrorCode CVideoRenderer::SetMirror(bool flip_vertical, bool mirror_horizontal) {
    CAutoLock hold(lock_);
    mgr_->SetMirror(this, flip_vertical, mirror_horizontal);
    return err::ok;
}

ErrorCode CVideoRenderer::GetMirror(bool* flip_vertical, bool* mirror_horizontal) {
    CAutoLock hold(lock_);
    mgr_->GetMirror(this, flip_vertical, mirror_horizontal);
    return err::ok;
}

// ---- IVideoRendererWin -------------------------------------------------------------

ErrorCode CVideoRenderer::OnDisplayChange() {
    CAutoLock hold(lock_);
    return context_win_ ? context_win_->OnDisplayChange() : err::failed;
}

ErrorCode CVideoRenderer::OnSize() {
    CAutoLock hold(lock_);
    OrreryRect rect, current;
    // A window whose rectangle cannot be read is left as it is, and that is not reported as an
    // error.
    if (!ClientRect(&rect) || !mgr_->GetWndRect(this, &current)) return err::ok;
    // With the size unchanged the context is left alone, which spares it a needless resize.
    if (rect.width == current.width && rect.height == current.height) return err::ok;
    mgr_->MoveWnd(this, &rect);
    com_ptr<IContainer> frame;
    // The framing rectangles were computed for the old window size, so they are worked out again
    // from the frame already shown; no new frame may come to do it.
    if (mgr_->GetFrame(this, frame.put()) && frame) UpdateFraming(frame.get(), rect);
    context_->SetRect(&rect);
    // The picture shown was drawn for the old size, and a paint that came
    // before this (or none at all) leaves it so until the next frame, which a
    // still picture never sends: paint again at the new size.
    Invalidate();
    return err::ok;
}

ErrorCode CVideoRenderer::SetRenderMethod(int32_t method) {
    if (method != 0 && method != 1) return err::invalid_argument;
    CAutoLock hold(lock_);
    return context_win_->SetRenderMethod(method);
}

ErrorCode CVideoRenderer::GetRenderMethod(int32_t* method) {
    if (!method) return err::invalid_argument;
    CAutoLock hold(lock_);
    // Asks the context for its present state instead of repeating the value last given to
    // SetRenderMethod.
    return context_win_->IsAccelerated(method);
}

// Works in three steps: get the worker if mode 2 needs one, switch under lock_ and pass a parked
// frame on to the new mode, then cancel the old worker's task with no lock held.
ErrorCode CVideoRenderer::SetPresentMode(int32_t mode) {
    if (mode < 0 || mode > 2) return err::invalid_argument;
    com_ptr<ITaskWorker> leaving_worker;
    InterfaceBox<ITaskWorker>* leaving_box = nullptr;
    {
        CAutoLock hold(lock_);
        const int32_t old = present_mode_.load(std::memory_order_acquire);
        if (old == mode) return err::ok;
        InterfaceBox<ITaskWorker>* box = nullptr;
        if (mode == 2) {
            // Acquired before anything changes, so a failure leaves the old mode fully working.
            box = COrreryRuntime::Instance().AcquireTaskWorker();
            if (!box || !box->pointer) {
                if (box) COrreryRuntime::Instance().ReleaseTaskWorker(box);
                return err::failed;
            }
        }
        if (old == 2) {
            // Cancelled after the renderer lock is released: the running task
            // draws under this lock and the cancel waits for it.
            CAutoLock p(pending_lock_);
            leaving_worker = std::move(worker_);
            worker_.reset();
            leaving_box = worker_box_;
            worker_box_ = nullptr;
        }
        present_mode_.store(mode, std::memory_order_release);
        if (mode == 0) {
            // Nothing else would draw a parked frame in mode 0, so it is drawn here.
            com_ptr<IContainer> frame = TakePending();
            if (frame) DrawFrame(frame.get());
        } else if (mode == 1) {
            bool pending;
            {
                CAutoLock p(pending_lock_);
                pending = static_cast<bool>(pending_);
            }
            if (pending) Invalidate();
        } else {
            CAutoLock p(pending_lock_);
            worker_box_ = box;
            worker_ = box->pointer;
            // A frame parked in mode 1 has no task behind it, and Receive posts only when the slot
            // was empty. Without this post the slot would stay full and the worker would not be
            // called.
            if (pending_) worker_->PostTask(this);
        }
    }
    if (leaving_worker) {
        leaving_worker->CancelTask(this);
        // The interface reference is dropped before its box is given back, the same order as in
        // Uninit.
        leaving_worker.reset();
        COrreryRuntime::Instance().ReleaseTaskWorker(leaving_box);
        // The cancel may have taken a task posted after a quick return to mode 2.
        CAutoLock hold(lock_);
        CAutoLock p(pending_lock_);
        // The state is checked again because another call may have changed the mode while no lock
        // was held. A full slot without a task would stop all further posts from Receive.
        if (present_mode_.load(std::memory_order_acquire) == 2 && worker_ && pending_) worker_->PostTask(this);
    }
    return err::ok;
}

ErrorCode CVideoRenderer::GetPresentMode(int32_t* mode) {
    if (!mode) return err::invalid_argument;
    *mode = present_mode_.load(std::memory_order_acquire);
    return err::ok;
}

ErrorCode CVideoRenderer::SetWndStyle(uint32_t style) {
    CAutoLock hold(lock_);
    // Only the kStyleBlendAndFill part comes from the caller. For type 3 the no-background style
    // that Init set is added again, so a caller cannot remove it.
    mgr_->SetStyle(this, (style & kStyleBlendAndFill) | (type_ == 3 ? kStyleNoBackground : 0));
    return err::ok;
}

ErrorCode CVideoRenderer::GetWndStyle(uint32_t* style) {
    if (!style) return err::invalid_argument;
    CAutoLock hold(lock_);
    uint32_t own = 0;
    mgr_->GetStyle(this, &own);
    // The flag is added to the caller's value and the other bits stay as they were, so the
    // variable must be initialised before the call.
    if (own & kStyleBlendAndFill) *style |= kStyleBlendAndFill;
    return err::ok;
}

ErrorCode CVideoRenderer::SetDeviceLostSink(IDeviceLostSink* sink) {
    lost_sink_ = sink;
    // Rearms the notice, so a new sink hears of a device that was already lost when the next draw
    // is tried.
    lost_notified_ = false;
    return err::ok;
}

ErrorCode CVideoRenderer::GetFrameCount(uint32_t* count) {
    if (!count) return err::invalid_argument;
    *count = frame_count_.load(std::memory_order_relaxed);
    return err::ok;
}

// ---- snapshots -------------------------------------------------------------------

ErrorCode CVideoRenderer::GetFrame(IContainer** frame) {
    if (!frame) return err::invalid_argument;
    *frame = nullptr;
    CAutoLock hold(lock_);
    // The result is err::ok even when no frame is held, so callers have to test the returned
    // pointer.
    mgr_->GetFrame(this, frame);
    return err::ok;
}

// Draws the current frame alone, at its own size, into a memory context. Only fetching the
// reference needs lock_; the rendering runs after it is released and does not delay the live
// picture.
ErrorCode CVideoRenderer::SnapshotFrame(HBITMAP* bitmap) {
    if (!bitmap) return err::invalid_argument;
    *bitmap = nullptr;
    com_ptr<IContainer> frame;
    {
        CAutoLock hold(lock_);
        mgr_->GetFrame(this, frame.put());
    }
    if (!frame) return err::nothing;
    OrreryRect valid = GetFrameRect(frame.get());
    int32_t width = valid.width, height = valid.height;
    // The bitmap shows the frame turned: 1280 x 720 at 270 degrees needs a target of 720 x 1280.
    if (IsQuarterTurn(GetFrameRotationValue(frame.get()))) std::swap(width, height);
    if (width <= 0 || height <= 0) return err::failed;
    const OrreryRect rect{0, 0, width, height};
    com_ptr<IRenderContext> memory;
    if (CreateRenderContextWin_Memory(&rect, memory.put()) != err::ok) return err::failed;
    ErrorCode rc = err::failed;
    {
        // A separate manager starts without the live window's pictures, mirroring or framing. Here
        // `this` is only the key of its one window, so the renderer's own entry is untouched.
        CInnerWndMgr snapshot;
        if (snapshot.CreateWnd(nullptr, this, &rect, kInnerWndVideo) && snapshot.SetFrame(this, frame.get())) {
            snapshot.RenderTo(memory.get());
            com_ptr<IRenderContextMemory> result;
            if (memory.query(IID_IRenderContextMemory, result) == err::ok && result) rc = result->GetBitmap(bitmap);
        }
        snapshot.DestroyWnd(this);
    }
    return rc;
}

ErrorCode CVideoRenderer::GetVideoLayout(uint32_t shown_size[2], OrreryRect* src, int32_t window_size[2],
                                         OrreryRect* dst) {
    // All values are read under one hold of the lock, so they describe the same moment. Each
    // output is optional.
    CAutoLock hold(lock_);
    int32_t shown[2];
    ShownSize(shown);
    if (shown_size) shown_size[0] = static_cast<uint32_t>(shown[0]), shown_size[1] = static_cast<uint32_t>(shown[1]);
    OrreryRect window;
    mgr_->GetWndRect(this, &window);
    if (window_size) window_size[0] = window.width, window_size[1] = window.height;
    OrreryRect s, d;
    mgr_->GetFrameLayout(this, &s, &d);
    if (src) *src = s;
    if (dst) *dst = d;
    return err::ok;
}

// Unlike SnapshotFrame, this renders the live manager at window size, with its pictures and
// layout. The manager is shared with normal drawing, so lock_ is held to the end.
ErrorCode CVideoRenderer::SnapshotWindow(HBITMAP* bitmap) {
    if (!bitmap) return err::invalid_argument;
    *bitmap = nullptr;
    CAutoLock hold(lock_);
    OrreryRect window;
    if (!mgr_->GetWndRect(this, &window)) return err::failed;
    com_ptr<IRenderContext> memory;
    if (CreateRenderContextWin_Memory(&window, memory.put()) != err::ok) return err::failed;
    mgr_->RenderTo(memory.get());
    com_ptr<IRenderContextMemory> result;
    if (memory.query(IID_IRenderContextMemory, result) != err::ok || !result) return err::failed;
    return result->GetBitmap(bitmap);
}

ErrorCode CVideoRenderer::QueryAccel(int32_t* kind, uint64_t* param) {
    CAutoLock hold(lock_);
    // Kind 0 with parameter 0 is the answer when acceleration is not available; the call itself
    // still succeeds.
    if (kind) *kind = 0;
    if (param) *param = 0;
    com_ptr<IRenderContextAccel> accel;
    if (context_ && context_.query(IID_IRenderContextAccel, accel) == err::ok && accel &&
        accel->QueryAccelSupport() == err::ok) {
        uint32_t high = 0, low = 0;
        accel->GetAdapterInfo(&high, &low);
        // With high 1 and low 2 the value is 0x0000000200000001, so on a little-endian machine the
        // first 32-bit word in memory is the high part.
        if (param) *param = (static_cast<uint64_t>(low) << 32) | high;  // value[0] high, value[1] low
        if (kind) *kind = 3;
    }
    return err::ok;
}

ErrorCode CVideoRenderer::SetFramingMode(int32_t mode) {
    CAutoLock hold(lock_);
    // The value is not checked: 0 turns framing off, 1 and 2 choose a detector, and any other
    // leaves the default rectangles. It takes effect at the next frame or size change.
    framing_mode_ = mode;
    return err::ok;
}

ErrorCode CVideoRenderer::GetFramingMode(int32_t* mode) {
    if (!mode) return err::invalid_argument;
    CAutoLock hold(lock_);
    *mode = framing_mode_;
    return err::ok;
}

// ---- creation ------------------------------------------------------------------------

ErrorCode CreateVideoRendererObject(win::hwnd window, int32_t type, IVideoSizeChangeSink* sink, IKplUnknown** out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    CVideoRenderer* r = new (std::nothrow) CVideoRenderer();
    if (!r) return err::out_of_memory;
    IKplUnknown* self = r->Outer();
    // The reference is taken before Init, so the Release on failure destroys the object and its
    // destructor undoes a half-finished Init.
    self->AddRef();
    if (!r->Init(window, type, sink)) {
        self->Release();
        return err::failed;
    }
    *out = self;
    return err::ok;
}

ErrorCode CreateVideoRenderer(win::hwnd window, int32_t type, IVideoSizeChangeSink* sink, IVideoRenderer** out) {
    if (!out) return err::invalid_argument;
    IKplUnknown* object = nullptr;
    const ErrorCode rc = CreateVideoRendererObject(window, type, sink, &object);
    if (rc != err::ok) return rc;
    const ErrorCode q = object->QueryInterface(IID_IVideoRenderer, reinterpret_cast<void**>(out));
    // Drops the creation reference. After a successful query the caller's reference keeps the
    // renderer alive; after a failed one this destroys it.
    object->Release();
    return q;
}

namespace {
// The argument slots must match what GContent::CreateVideoRenderer packs: the type in ints[0] and
// the sink in pointers[0]. The cast back is valid only if exactly an IVideoSizeChangeSink pointer
// was stored.
ErrorCode CreateVideoRendererElement(const CreateArgs& args, const IID& iid, void** out) {
    IKplUnknown* object = nullptr;
    const ErrorCode rc = CreateVideoRendererObject(args.window, args.ints[0],
                                                   static_cast<IVideoSizeChangeSink*>(args.pointers[0]), &object);
    if (rc != err::ok) return rc;
    const ErrorCode q = object->QueryInterface(iid, out);
    object->Release();
    return q;
}
}  // namespace

// Has to run before the factory is asked for a renderer, since GContent names only the slot and
// not the creator function.
void RegisterVideoRendererElement() { RegisterElementCreator(FactorySlot::VideoRenderer, &CreateVideoRendererElement); }


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateVideoRenderer(compat::win::hwnd window, int32_t mode, IVideoSizeChangeSink* sink,
                                        IVideoRenderer** out) {
    CreateArgs args;
    args.window = window;
    args.ints[0] = mode;
    args.pointers[0] = sink;
    return CreateElement(FactorySlot::VideoRenderer, args, IID_IVideoRenderer, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoRenderer(compat::win::hwnd window, IVideoRenderer** out) {
    // Type 0 selects the smart context; with a null sink, size changes go unreported.
    return CreateVideoRenderer(window, 0, nullptr, out);
}

}  // namespace Orrery
