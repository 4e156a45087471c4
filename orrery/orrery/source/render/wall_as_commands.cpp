// The wall renderer's application-share commands and keyed operations: the
// screen frame, the cursor, present modes, scale, viewport, the content hint
// and the draw-to callback of an application-share window.
#include "orrery/orrery/source/render/wall_base_cmd.h"
#include "orrery/orrery/source/render/wall_renderer_base.h"

namespace Orrery {

// Each Post_ method packs its arguments into a command bound to the live manager and hands it to
// Queue. The command class is local to the method because nothing else creates it.
void CWallRendererBase::Post_ClearASData(void* key) {
    class CCmd_ClearASData final : public CBaseCmd {
    public:
        using CBaseCmd::CBaseCmd;
        bool Execute() override {
            // The cursor is cleared whatever this returns, and only this result is reported, so a
            // window without a cursor does not change the outcome.
            const bool ok = mgr_->ClearASData(key_);
            mgr_->ClearASCursor(key_);
            return ok;
        }
    };
    Queue(new CCmd_ClearASData(live_.get(), key), true);
}

void CWallRendererBase::Post_SetPresentMode(void* key, int32_t fitting, int32_t overflowing) {
    class CCmd_SetPresentMode final : public CBaseCmd {
    public:
        // The values are held in the command because Execute can run after the posting method has
        // returned and its parameters are gone.
        CCmd_SetPresentMode(CInnerWndMgr* m, void* k, int32_t f, int32_t o) : CBaseCmd(m, k), fitting_(f), over_(o) {}
        bool Execute() override { return mgr_->SetASPresentMode(key_, fitting_, over_); }

    private:
        int32_t fitting_, over_;
    };
    Queue(new CCmd_SetPresentMode(live_.get(), key, fitting, overflowing), true);
}

void CWallRendererBase::Post_SetScaleFactor(void* key, float factor) {
    class CCmd_SetScaleFactor final : public CBaseCmd {
    public:
        CCmd_SetScaleFactor(CInnerWndMgr* m, void* k, float f) : CBaseCmd(m, k), factor_(f) {}
        bool Execute() override { return mgr_->SetScaleFactor(key_, factor_); }

    private:
        float factor_;
    };
    Queue(new CCmd_SetScaleFactor(live_.get(), key, factor), true);
}

// Dereferences origin without a check, so it must not be null; SetViewportOrg filters that out
// before calling. The point is copied into the command, which leaves the caller free to reuse its
// own.
void CWallRendererBase::Post_SetViewportOrg(void* key, const OrreryPoint* origin) {
    class CCmd_SetViewportOrg final : public CBaseCmd {
    public:
        CCmd_SetViewportOrg(CInnerWndMgr* m, void* k, const OrreryPoint& o) : CBaseCmd(m, k), origin_(o) {}
        bool Execute() override { return mgr_->SetViewportOrg(key_, &origin_); }

    private:
        OrreryPoint origin_;
    };
    Queue(new CCmd_SetViewportOrg(live_.get(), key, *origin), true);
}

void CWallRendererBase::Post_ASPreferenceForVideoContent(void* key, bool prefer) {
    class CCmd_ASPreferenceForVideoContent final : public CBaseCmd {
    public:
        CCmd_ASPreferenceForVideoContent(CInnerWndMgr* m, void* k, bool p) : CBaseCmd(m, k), prefer_(p) {}
        // The manager takes an integer here, so true becomes 1 and false 0. The shadow update in
        // ASPreferenceForVideoContent uses the same mapping, and the two must stay alike.
        bool Execute() override { return mgr_->SetASPreferenceForVideoContent(key_, prefer_ ? 1 : 0); }

    private:
        bool prefer_;
    };
    Queue(new CCmd_ASPreferenceForVideoContent(live_.get(), key, prefer), true);
}

void CWallRendererBase::Post_SetASFrame(void* key, IContainer* frame) {
    class CCmd_SetASFrame final : public CBaseCmd {
    public:
        CCmd_SetASFrame(CInnerWndMgr* m, void* k, IContainer* f) : CBaseCmd(m, k), frame_(f) {}
        bool Execute() override { return mgr_->SetASFrame(key_, frame_.get()); }

    private:
        // A com_ptr rather than a raw pointer, so the frame stays alive until the command is
        // destroyed even if the caller drops its own reference first.
        com_ptr<IContainer> frame_;
    };
    Queue(new CCmd_SetASFrame(live_.get(), key, frame), true);
}

// rect must not be null, since it is dereferenced to copy it into the command; SetASCursor checks
// it first.
void CWallRendererBase::Post_SetASCursor(void* key, IContainer* cursor, const OrreryRect* rect) {
    class CCmd_SetASCursor final : public CBaseCmd {
    public:
        CCmd_SetASCursor(CInnerWndMgr* m, void* k, IContainer* c, const OrreryRect& r)
            : CBaseCmd(m, k), cursor_(c), rect_(r) {}
        bool Execute() override {
            // The rectangle is applied even when setting the picture fails, but only the picture's
            // result is returned.
            const bool ok = mgr_->SetASCursor(key_, cursor_.get());
            mgr_->SetASCursorRect(key_, &rect_);
            return ok;
        }

    private:
        com_ptr<IContainer> cursor_;
        OrreryRect rect_;
    };
    Queue(new CCmd_SetASCursor(live_.get(), key, cursor, *rect), true);
}

void CWallRendererBase::Post_SetASCustomizedDrawToCallback(void* key, ICustomizedDrawToCallback* callback) {
    class CCmd_SetASCustomizedDrawToCallback final : public CBaseCmd {
    public:
        CCmd_SetASCustomizedDrawToCallback(CInnerWndMgr* m, void* k, ICustomizedDrawToCallback* c)
            : CBaseCmd(m, k), callback_(c) {}
        bool Execute() override { return mgr_->SetASCustomizedDrawToCallback(key_, callback_); }

    private:
        // Held without a reference, unlike the frame and cursor commands. The callback must
        // outlive this command, and the same raw pointer also goes to both managers.
        ICustomizedDrawToCallback* callback_;
    };
    Queue(new CCmd_SetASCustomizedDrawToCallback(live_.get(), key, callback), true);
}

// ---- keyed setters ---------------------------------------------------------------------

void CWallRendererBase::ClearASData(void* key) {
    // The keyed setters share this shape: post the change for the live manager, then make the same
    // change in the shadow manager under shadow_lock_. The getters below read only the shadow, so
    // a change missing from either half makes them disagree with what is drawn. Posting comes
    // before the lock, so Queue is not entered with the lock taken here.
    Post_ClearASData(key);
    // One hold covers both calls, so no other holder of the lock sees the screen data gone with
    // the cursor still present.
    CAutoLock hold(shadow_lock_);
    shadow_->ClearASData(key);
    shadow_->ClearASCursor(key);
}

void CWallRendererBase::SetPresentMode(void* key, int32_t fitting, int32_t overflowing) {
    Post_SetPresentMode(key, fitting, overflowing);
    CAutoLock hold(shadow_lock_);
    shadow_->SetASPresentMode(key, fitting, overflowing);
}

void CWallRendererBase::SetScaleFactor(void* key, float factor) {
    // With factor 2.0, for example, a command carrying 2.0 is queued and the shadow is given 2.0
    // at once. A GetScaleFactor that follows does not wait for the command to run.
    Post_SetScaleFactor(key, factor);
    CAutoLock hold(shadow_lock_);
    shadow_->SetScaleFactor(key, factor);
}

void CWallRendererBase::SetViewportOrg(void* key, const OrreryPoint* origin) {
    // A null origin is dropped before either manager is touched, which keeps the two in step and
    // protects the dereference in the post.
    if (!origin) return;
    Post_SetViewportOrg(key, origin);
    CAutoLock hold(shadow_lock_);
    shadow_->SetViewportOrg(key, origin);
}

void CWallRendererBase::ASPreferenceForVideoContent(void* key, bool prefer) {
    Post_ASPreferenceForVideoContent(key, prefer);
    CAutoLock hold(shadow_lock_);
    shadow_->SetASPreferenceForVideoContent(key, prefer ? 1 : 0);
}

void CWallRendererBase::SetASFrame(void* key, IContainer* frame) {
    Post_SetASFrame(key, frame);
    CAutoLock hold(shadow_lock_);
    shadow_->SetASFrame(key, frame);
}

void CWallRendererBase::SetASCursor(void* key, IContainer* cursor, const OrreryRect* rect) {
    // Only rect is checked; cursor is passed on as it is, null included. Without a rect neither
    // the picture nor the position changes.
    if (!rect) return;
    Post_SetASCursor(key, cursor, rect);
    CAutoLock hold(shadow_lock_);
    shadow_->SetASCursor(key, cursor);
    shadow_->SetASCursorRect(key, rect);
}

void CWallRendererBase::SetASCustomizedDrawToCallback(void* key, ICustomizedDrawToCallback* callback) {
    Post_SetASCustomizedDrawToCallback(key, callback);
    CAutoLock hold(shadow_lock_);
    shadow_->SetASCustomizedDrawToCallback(key, callback);
}

// ---- keyed getters ---------------------------------------------------------------------

com_ptr<IContainer> CWallRendererBase::GetASFrame(void* key) {
    // Stays empty if the shadow manager hands out nothing, so callers must test the result.
    // Returning a com_ptr lets them use the frame after the lock is released.
    com_ptr<IContainer> frame;
    CAutoLock hold(shadow_lock_);
    shadow_->GetASFrame(key, frame.put());
    return frame;
}

bool CWallRendererBase::GetPresentMode(void* key, int32_t* fitting, int32_t* overflowing) {
    // The manager's bool is passed straight through, so check it before using the outputs.
    CAutoLock hold(shadow_lock_);
    return shadow_->GetASPresentMode(key, fitting, overflowing);
}

bool CWallRendererBase::GetScaleFactor(void* key, float* factor) {
    CAutoLock hold(shadow_lock_);
    return shadow_->GetScaleFactor(key, factor);
}

bool CWallRendererBase::GetViewportOrg(void* key, OrreryPoint* origin) {
    CAutoLock hold(shadow_lock_);
    return shadow_->GetViewportOrg(key, origin);
}

bool CWallRendererBase::GetASLayout(void* key, OrreryRect* src, OrreryRect* dst) {
    // Both rectangles come from the shadow manager, so they follow the setters that have returned,
    // even where the live window has not yet run the matching commands.
    CAutoLock hold(shadow_lock_);
    return shadow_->GetASLayout(key, src, dst);
}

}  // namespace Orrery
