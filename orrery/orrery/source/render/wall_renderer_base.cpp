/*
 * Runs the worker side of the wall and answers its interface calls. InitTree builds the live and
 * shadow managers, StartWorker launches the thread, and WorkerProc then loops: take the queued
 * batch, run it on the live tree, draw once, wait out the frame time. Calls without a key act on
 * the root window by forwarding to the keyed overloads with this object as the key. One condition
 * variable, queue_wake_, serves both the idle sleep and the pacing sleep, so each sleeper rechecks
 * its own condition. Teardown needs StopWorker before DrainAndDeleteTrees, which touches the live
 * tree from the calling thread.
 */
#include "orrery/orrery/source/render/wall_renderer_base.h"

#include <new>
#include <typeinfo>

#include "orrery/orrery/source/render/as_wall_sub_renderer.h"
#include "orrery/orrery/source/render/wall_sub_renderer.h"

namespace Orrery {

CWallRendererBase::CWallRendererBase() {
    shadow_lock_.Init(0);
    queue_lock_.Init(0);
}

// The derived part is already gone here, and a running worker would call its DrawOnce, so the
// derived destructor must have stopped the worker before. The repeated StopWorker then has nothing
// to do.
CWallRendererBase::~CWallRendererBase() {
    StopWorker();
    DrainAndDeleteTrees();
}

ErrorCode CWallRendererBase::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IWallRenderer) return Answer(static_cast<IWallRenderer*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

bool CWallRendererBase::InitTree(const OrreryRect& r) {
    if (CMemoryBufferAllocator::Create(64, allocator_.put()) != err::ok) return false;
    live_ = std::make_unique<CInnerWndMgr>();
    shadow_ = std::make_unique<CInnerWndMgr>();
    // The root's key is the CWallRendererBase pointer as void*. Keys are compared with that same
    // conversion elsewhere, and a cast from another base class could give a different address.
    return CreateWnd(nullptr, static_cast<void*>(this), &r, kInnerWndRoot);
}

bool CWallRendererBase::StartWorker() {
    compat::add_clock_watcher(this);
    // Noted apart from the thread, so StopWorker removes the watcher even if the thread failed to
    // start.
    watching_clock_ = true;
    {
        CAutoLock hold(queue_lock_);
        stop_ = false;
    }
    thread_ = compat::thread([this] { WorkerProc(); }, "wall renderer");
    return thread_.valid();
}

void CWallRendererBase::StopWorker() {
    if (thread_.valid()) {
        {
            CAutoLock hold(queue_lock_);
            // Set under the lock so that the worker cannot test the flag, miss the wake-up below
            // and then fall asleep.
            stop_ = true;
        }
        queue_wake_.WakeAll();
        thread_.join();
        thread_ = compat::thread();
    }
    if (watching_clock_) {
        compat::remove_clock_watcher(this);
        watching_clock_ = false;
    }
}

void CWallRendererBase::DrainAndDeleteTrees() {
    if (live_ && shadow_) {
        // Queues the root's destruction behind whatever the worker left. The list is then swapped
        // out, so that no command runs under the queue lock.
        DestroyWnd(static_cast<void*>(this));
        CmdList rest;
        {
            CAutoLock hold(queue_lock_);
            rest.swap(queue_);
        }
        RunAllInList(rest);
    }
    live_.reset();
    shadow_.reset();
}

// ---- worker thread ---------------------------------------------------------------

bool CWallRendererBase::IdleDrawingAllowed() const {
    // Decides whether the worker may go on with an empty queue. Unlocked, it keeps drawing frame
    // after frame; locked, it needs a pending Redraw. A missing root or a pause puts it to sleep
    // either way.
    return (locked_ == 0 || redraw_) && live_->Root() && !Paused();
}

void CWallRendererBase::WorkerProc() {
    for (;;) {
        CmdList batch;
        {
            CAutoLock hold(queue_lock_);
            while (!stop_ && queue_.empty() && !IdleDrawingAllowed()) {
                ++idle_sleeps_;
                idle_ = true;
                queue_wake_.SleepCS(queue_lock_);
                idle_ = false;
            }
            if (stop_) return;
            batch.swap(queue_);
            // Cleared together with taking the batch: Redraw calls made before this point share
            // this pass, and a later one stays pending for the next.
            redraw_ = false;
        }
        const bool ran = !batch.empty();
        RunAllInList(batch);
        if (ran) PruneDrawToProxies();
        if (live_->Root() && !Paused()) {
            DrawOnce();
            Pace();
        }
    }
}

// At most one drawing per frame time. The wait ends early only for the stop
// flag; a test clock that moves wakes it to look at the clock again.
void CWallRendererBase::Pace() {
    const uint64_t now = compat::monotonic_ms();
    // The first drawing, and one at least 33 ms after the last noted time, go on without a wait.
    // With 1000 noted and now at 1010, the deadline is 1033 and the wait about 23 ms.
    if (!paced_once_ || now - last_draw_ms_ >= kWallFrameMs) {
        paced_once_ = true;
        last_draw_ms_ = now;
        return;
    }
    const uint64_t deadline = last_draw_ms_ + kWallFrameMs;
    {
        CAutoLock hold(queue_lock_);
        for (;;) {
            clock_moved_ = false;
            const uint64_t t = compat::monotonic_ms();
            if (stop_ || t >= deadline) break;
            if (compat::clock_source_installed()) {
                while (!stop_ && !clock_moved_) queue_wake_.SleepCS(queue_lock_);
            } else {
                // Redraw and SetLocked signal the same condition, so a wake-up before the deadline
                // goes round again and sleeps for what is left.
                queue_wake_.SleepCS(queue_lock_, static_cast<uint32_t>(deadline - t));
            }
        }
    }
    // Notes when the wait really ended, not the deadline: waking at 1040 instead of 1033 puts the
    // next deadline at 1073, so lost time is not made up by faster drawing.
    last_draw_ms_ = compat::monotonic_ms();
}

void CWallRendererBase::on_clock_moved() {
    {
        CAutoLock hold(queue_lock_);
        // Set under the lock, so a move cannot fall between Pace's test of the flag and its sleep.
        clock_moved_ = true;
    }
    queue_wake_.WakeAll();
}

ErrorCode CWallRendererBase::SetBgClr(const OrreryColor* color) {
    if (!color) return err::invalid_argument;
    SetBgClr(static_cast<void*>(this), color);
    return err::ok;
}

ErrorCode CWallRendererBase::GetBgClr(OrreryColor* out) {
    if (!out) return err::invalid_argument;
    GetBgClr(static_cast<void*>(this), out);
    return err::ok;
}

namespace {
bool ValidPlace(int32_t place) { return place >= 0 && place <= 2; }
bool ValidDesc(const RenderPicDesc* desc) { return desc && desc->bitmap; }
}  // namespace

ErrorCode CWallRendererBase::AddPic(int32_t place, uint32_t id, const RenderPicDesc* desc) {
    if (!ValidPlace(place) || !ValidDesc(desc)) return err::invalid_argument;
    return AddPic(static_cast<void*>(this), place, id, desc) ? err::ok : err::failed;
}

ErrorCode CWallRendererBase::SetPic(int32_t place, uint32_t id, const RenderPicDesc* desc) {
    if (!ValidPlace(place) || !ValidDesc(desc)) return err::invalid_argument;
    return SetPic(static_cast<void*>(this), place, id, desc) ? err::ok : err::failed;
}

ErrorCode CWallRendererBase::DelPic(int32_t place, uint32_t id) {
    if (!ValidPlace(place)) return err::invalid_argument;
    DelPic(static_cast<void*>(this), place, id);
    return err::ok;
}

ErrorCode CWallRendererBase::GetPic(int32_t place, uint32_t id, RenderPicDesc* out) {
    if (!ValidPlace(place) || !out) return err::invalid_argument;
    return GetPic(static_cast<void*>(this), place, id, out) ? err::ok : err::failed;
}

ErrorCode CWallRendererBase::CreateSubRenderer(int32_t kind, IWallSubRenderer** out) {
    return CreateSubRenderer(nullptr, kind, out);
}

ErrorCode CWallRendererBase::CreateSubRenderer(void* parent, int32_t kind, IWallSubRenderer** out) {
    if ((kind != wallkind::video && kind != wallkind::as) || !out) return err::invalid_argument;
    *out = nullptr;
    if (kind == wallkind::as) {
        CASWallSubRenderer* sub = NewASSubRenderer();
        if (!sub) return err::out_of_memory;
        com_ptr<IASWallSubRenderer> hold(static_cast<IASWallSubRenderer*>(sub));
        // The window type is kind + 1 because type 0 marks the root.
        if (!sub->Attach(this, parent ? parent : static_cast<void*>(this), kind + 1)) return err::failed;
        // The window gets the proxy as its callback, not the sub-renderer itself, because the live
        // window can outlast the sub-renderer until the queued destroy has run.
        CDrawToProxy* proxy = AddDrawToProxy(sub, sub->Key());
        if (!proxy) return err::out_of_memory;
        sub->SetDrawToProxy(proxy);
        SetASCustomizedDrawToCallback(sub->Key(), proxy);
        return sub->QueryInterface(IID_IWallSubRenderer, reinterpret_cast<void**>(out));
    }
    CWallSubRenderer* sub = NewVideoSubRenderer();
    if (!sub) return err::out_of_memory;
    com_ptr<IWallSubRenderer> hold(sub);
    if (!sub->Attach(this, parent ? parent : static_cast<void*>(this), kind + 1)) return err::failed;
    return sub->QueryInterface(IID_IWallSubRenderer, reinterpret_cast<void**>(out));
}

void CWallRendererBase::GetAccelInfo(int32_t* kind, uint64_t*) {
    if (kind) *kind = 0;
}

CDrawToProxy* CWallRendererBase::AddDrawToProxy(ICustomizedDrawToCallback* target, void* key) {
    auto proxy = std::unique_ptr<CDrawToProxy>(new (std::nothrow) CDrawToProxy(target, key));
    if (!proxy) return nullptr;
    std::lock_guard<std::mutex> hold(proxies_lock_);
    proxies_.push_back(std::move(proxy));
    // The raw pointer stays valid while the vector grows, since the vector moves the unique_ptrs
    // and not the proxies.
    return proxies_.back().get();
}

void CWallRendererBase::PruneDrawToProxies() {
    // A disconnected proxy's shadow window went with its sub-renderer; once
    // the live tree has run the destroy, no window can call it any more. (A
    // new window under the same key keeps it until a later pass.)
    std::lock_guard<std::mutex> hold(proxies_lock_);
    std::erase_if(proxies_, [&](const std::unique_ptr<CDrawToProxy>& p) {
        return p->Disconnected() && !live_->Find(p->Key());
    });
}

size_t CWallRendererBase::DrawToProxies() {
    std::lock_guard<std::mutex> hold(proxies_lock_);
    return proxies_.size();
}

ErrorCode CWallRendererBase::HitTest(const OrreryPoint* point, IWallSubRenderer** out) {
    if (!point || !out) return err::invalid_argument;
    *out = nullptr;
    CAutoLock hold(shadow_lock_);
    void* found = nullptr;
    // No hit, or a hit on the root, is a success with a null result. The root's key is the wall,
    // which must not reach the cast to a sub-renderer below.
    if (!shadow_->HitTest(static_cast<void*>(this), point, &found) || !found || found == static_cast<void*>(this))
        return err::ok;
    // Under the shadow lock: a window in the shadow belongs to a live sub-renderer.
    auto* sub = static_cast<IWallSubRenderer*>(found);
    sub->AddRef();
    *out = sub;
    return err::ok;
}

ErrorCode CWallRendererBase::SetLocked(int32_t locked) {
    if (locked != 0 && locked != 1) return err::invalid_argument;
    bool wake = false;
    {
        CAutoLock hold(queue_lock_);
        // Unlocking can let a sleeping worker draw, so it needs a wake-up. Locking needs none: the
        // worker reads the new state before its next pass.
        wake = locked_ == 1 && locked == 0;
        locked_ = locked;
    }
    if (wake) queue_wake_.WakeAll();
    return err::ok;
}

ErrorCode CWallRendererBase::GetLocked(int32_t* out) {
    if (!out) return err::invalid_argument;
    CAutoLock hold(queue_lock_);
    *out = locked_;
    return err::ok;
}

ErrorCode CWallRendererBase::Redraw() {
    {
        CAutoLock hold(queue_lock_);
        redraw_ = true;
    }
    queue_wake_.WakeAll();
    return err::ok;
}

size_t CWallRendererBase::QueuedCommands() {
    CAutoLock hold(queue_lock_);
    return queue_.size();
}

std::vector<std::string> CWallRendererBase::QueuedCommandNames() {
    std::vector<std::string> names;
    CAutoLock hold(queue_lock_);
    // typeid of the dereferenced pointer gives the queued object's own class; the text of the name
    // is implementation-defined.
    for (Orrery::ICmd* cmd : queue_) names.emplace_back(typeid(*cmd).name());
    return names;
}

uint32_t CWallRendererBase::IdleSleeps() {
    CAutoLock hold(queue_lock_);
    return idle_sleeps_;
}

bool CWallRendererBase::Idle() {
    CAutoLock hold(queue_lock_);
    return idle_;
}

bool CWallRendererBase::StopRequested() {
    CAutoLock hold(queue_lock_);
    return stop_;
}

}  // namespace Orrery
