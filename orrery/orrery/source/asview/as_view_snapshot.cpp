// The application-sharing view's snapshots: the screen frame at its own size
// (optionally with the cursor) and the whole window as drawn.
#include "orrery/orrery/source/asview/as_view.h"
#include "orrery/orrery/source/core/frame_attributes.h"

namespace Orrery {

namespace {

// Fails when the context has no memory side to take a bitmap from.
ErrorCode BitmapOf(IRenderContext* context, HBITMAP* out) {
    com_ptr<IRenderContextMemory> memory;
    com_ptr<IRenderContext> hold(context);
    if (hold.query(IID_IRenderContextMemory, memory) != err::ok || !memory) return err::failed;
    return memory->GetBitmap(out);
}

}  // namespace

ErrorCode CASView::SnapshotFrame(bool with_cursor, HBITMAP* out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    com_ptr<IContainer> frame, cursor;
    OrreryRect cursor_rect;
    {
        // The lock covers only fetching the frame and cursor. The com_ptr references keep them
        // alive while the drawing below runs without it.
        CAutoLock hold(lock_);
        if (!mgr_ || !mgr_->GetASFrame(this, frame.put()) || !frame) return err::nothing;
        if (with_cursor) {
            mgr_->GetASCursor(this, cursor.put());
            mgr_->GetASCursorRect(this, &cursor_rect);
        }
    }
    // Only the size is kept: the picture starts at 0,0 whatever the frame rectangle's origin.
    const OrreryRect fr = GetASFrameRect(frame.get());
    const OrreryRect rect{0, 0, fr.width, fr.height};
    com_ptr<IRenderContext> memory;
    if (rect.IsEmpty() || CreateRenderContextWin_Memory(&rect, memory.put()) != err::ok || !memory)
        return err::failed;
    // A separate window manager with no real window draws the frame at its own size. It receives
    // just the frame and cursor, so the live view's overlays, scaling and scrolling play no part.
    CInnerWndMgr snapshot;
    if (!snapshot.CreateWnd(nullptr, this, &rect, kInnerWndAs)) return err::failed;
    snapshot.SetASFrame(this, frame.get());
    // The rectangle stays empty without a requested cursor, and an empty one is not drawn.
    if (cursor && cursor_rect.width != 0 && cursor_rect.height != 0) {
        snapshot.SetASCursor(this, cursor.get());
        snapshot.SetASCursorRect(this, &cursor_rect);
    }
    snapshot.RenderTo(memory.get());
    const ErrorCode rc = BitmapOf(memory.get(), out);
    snapshot.DestroyWnd(this);
    return rc == err::ok ? err::ok : err::failed;
}

ErrorCode CASView::SnapshotWindow(HBITMAP* out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    // Held through the drawing, because this renders the view's live window manager rather than a
    // private one.
    CAutoLock hold(lock_);
    OrreryRect rect;
    if (!mgr_ || !mgr_->GetWndRect(this, &rect)) return err::failed;
    com_ptr<IRenderContext> memory;
    if (CreateRenderContextWin_Memory(&rect, memory.put()) != err::ok || !memory) return err::failed;
    mgr_->RenderTo(memory.get());
    return BitmapOf(memory.get(), out) == err::ok ? err::ok : err::failed;
}

}  // namespace Orrery
