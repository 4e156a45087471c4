/*
 * Composes a wall of sub-windows into frames in memory and hands each frame to the connected video
 * input. Creation goes through a factory slot: the rectangle travels in the creation arguments to
 * the registered creator, and Init then builds the context, clock, tree and worker in that order.
 * From then on DrawOnce makes and delivers the pictures, while SetRect resizes the tree and the
 * context together. The rectangle is shared under shadow_lock_, the connected input under lock_.
 */
#include "orrery/orrery/source/render/memory_wall_renderer.h"

#include <new>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/render/as_wall_sub_renderer.h"
#include "orrery/orrery/source/render/memory_draw_context.h"
#include "orrery/orrery/source/render/wall_sub_renderer.h"

namespace Orrery {

namespace {

const OrreryRect kWholeScene{0, 0, 0x7fffffff, 0x7fffffff};

// Drops the position and keeps the size: {30, 40, 640, 480} becomes {0, 0, 640, 480}.
OrreryRect AtOrigin(const OrreryRect& r) {
    OrreryRect out = r;
    if (out.x != 0 || out.y != 0) out.x = out.y = 0;
    return out;
}

}  // namespace

// The worker stops first because DrawOnce uses the tree, context and clock without null checks.
// The trees go before the context they are drawn with.
CMemoryWallRenderer::~CMemoryWallRenderer() {
    StopWorker();
    DrainAndDeleteTrees();
    context_.reset();
    allocator_.reset();
    clock_.reset();
    CVideoOutput::Disconnect();
}

bool CMemoryWallRenderer::Init(const OrreryRect* rect) {
    if (!rect) return false;
    const OrreryRect r = AtOrigin(*rect);
    if (CMemoryRenderContext::Create(&r, context_.put()) != err::ok || !context_) return false;
    InterfaceBox<IClock>* box = COrreryRuntime::Instance().Clock();
    if (!box || !box->pointer) return false;
    clock_ = com_ptr<IClock>(box->pointer);
    // StartWorker comes last, once everything DrawOnce dereferences exists. On false the members
    // made so far stay for the destructor to release.
    if (!InitTree(r) || !StartWorker()) return false;
    CAutoLock hold(shadow_lock_);
    rect_ = r;
    return true;
}

ErrorCode CMemoryWallRenderer::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CWallRendererBase::QueryInterface(iid, out);
}

OrreryRect CMemoryWallRenderer::WallRect() {
    CAutoLock hold(shadow_lock_);
    return rect_;
}

CWallSubRenderer* CMemoryWallRenderer::NewVideoSubRenderer() { return new (std::nothrow) CMemoryVideoWallSubRenderer(); }

CASWallSubRenderer* CMemoryWallRenderer::NewASSubRenderer() { return new (std::nothrow) CMemoryASWallSubRenderer(); }

ErrorCode CMemoryWallRenderer::SetRect(const OrreryRect* rect) {
    if (!rect) return err::invalid_argument;
    const OrreryRect r = AtOrigin(*rect);
    const OrreryRect old = WallRect();
    // Both rectangles start at the origin, so equal sizes mean equal rectangles and the context
    // needs no resize.
    if (r.width == old.width && r.height == old.height) {
        MoveWnd(static_cast<void*>(this), &r);
    } else {
        // The flag is raised before the tree and the context change size and lowered after both,
        // since between the two calls their sizes differ.
        Send_SetBool(&resize_pause_, true);
        MoveWnd(static_cast<void*>(this), &r);
        context_->SetRect(&r);
        Post_SetBool(&resize_pause_, false);
    }
    CAutoLock hold(shadow_lock_);
    rect_ = r;
    return err::ok;
}

void CMemoryWallRenderer::DrawOnce() {
    live_->PrepareScene(&kWholeScene, context_.get());
    context_->BeginFrame();
    live_->DrawScene(&kWholeScene, context_.get());
    context_->Present();
    const uint32_t now = clock_->GetTime();
    // Counted and notified before delivery, so waiters wake even when no frame can be fetched or
    // no input is connected.
    frames_drawn_.fetch_add(1, std::memory_order_acq_rel);
    frames_drawn_.notify_all();
    com_ptr<IMemoryRenderContext> memory;
    if (context_.query(IID_IMemoryRenderContext, memory) != err::ok || !memory) return;
    com_ptr<IContainer> frame;
    if (memory->GetFrame(frame.put()) != err::ok || !frame) return;
    SetFrameInt_69DF7BB1(frame.get(), static_cast<int32_t>(now));
    frame->LockStore();
    CAutoLock hold(lock_);
    if (input_) input_->Receive(frame.get());
}

// ---- creation ------------------------------------------------------------------------------

ErrorCode CreateMemoryWallRenderer(const OrreryRect* rect, IWallRenderer** out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    auto* wall = new (std::nothrow) CMemoryWallRenderer();
    if (!wall) return err::out_of_memory;
    // Takes the first reference: if Init fails, leaving the function destroys the wall, and on
    // success detach passes the reference to the caller.
    com_ptr<IWallRenderer> hold(static_cast<IWallRenderer*>(wall));
    if (!wall->Init(rect)) return err::failed;
    *out = hold.detach();
    return err::ok;
}

namespace {
ErrorCode CreateMemoryWallRendererElement(const CreateArgs& args, const IID& iid, void** out) {
    if (!out) return err::invalid_argument;
    com_ptr<IWallRenderer> wall;
    // A missing rectangle reaches Init as null, so the result is err::failed, not
    // invalid_argument.
    const ErrorCode rc = CreateMemoryWallRenderer(args.has_rect ? &args.rect : nullptr, wall.put());
    if (rc != err::ok) return rc;
    return wall->QueryInterface(iid, out);
}
}  // namespace

void RegisterMemoryWallRendererElement() {
    RegisterElementCreator(FactorySlot::MemoryWallRenderer, &CreateMemoryWallRendererElement);
}


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateMemoryWallRenderer(const OrreryRect* rect, IWallRenderer** out) {
    CreateArgs args;
    // has_rect tells a null rectangle apart from one whose fields are all zero.
    if (rect != nullptr) {
        args.rect = *rect;
        args.has_rect = true;
    }
    return CreateElement(FactorySlot::MemoryWallRenderer, args, IID_IWallRenderer, reinterpret_cast<void**>(out));
}

}  // namespace Orrery
