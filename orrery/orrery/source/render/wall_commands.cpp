// The wall renderer's command queue and its keyed operations: each setter
// queues a command for the live tree, then makes the same change in the
// shadow tree; getters read the shadow tree.
#include <typeinfo>

#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/render/wall_base_cmd.h"
#include "orrery/orrery/source/render/wall_renderer_base.h"

namespace Orrery {

// What Send_SetBool's caller waits on.
struct CWallRendererBase::CWaitObject {
    // Runs before the command is queued, so the lock is already initialised when the worker first
    // takes it.
    CWaitObject() { lock.Init(0); }
    CCriticalSection lock;
    CConditionVariable done;
    // Guarded by lock. The waiter tests this flag rather than the wake itself, so a command that
    // finishes before the caller goes to sleep is not missed.
    bool signalled = false;
};

// Takes ownership of cmd. With coalesce set, a waiting command of the same key and the same class
// is deleted first and the new one goes to the back: [Move A, Show A, Move B] plus another Move A
// becomes [Show A, Move B, Move A]. This fits only commands that carry a complete new value, since
// the replaced one never runs.
void CWallRendererBase::Queue(ICmd* cmd, bool coalesce) {
    {
        CAutoLock hold(queue_lock_);
        if (coalesce) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                auto* queued = static_cast<ICmd*>(*it);
                // The key alone is not enough, because a move and a show of one window share it.
                // typeid compares the dynamic class, and the command classes local to the Post_
                // methods are all distinct types.
                if (queued->GetKey() == cmd->GetKey() && typeid(*queued) == typeid(*cmd)) {
                    delete queued;
                    // The erase invalidates the iterator, so the loop has to stop here. One match
                    // is enough, as a coalescing caller leaves at most one command of its class
                    // and key waiting.
                    queue_.erase(it);
                    break;
                }
            }
        }
        // The new command goes to the back, not into the old one's slot, so it stays behind what
        // was queued in between, such as the creation of its window.
        queue_.push_back(cmd);
    }
    // Woken after queue_lock_ is released, so the woken thread does not run straight into a lock
    // that is still held.
    queue_wake_.WakeOne();
}

// Dereferences rect, so the caller checks it for null first; CreateWnd does.
void CWallRendererBase::Post_CreateWnd(void* parent, void* key, const OrreryRect* rect, int32_t type) {
    class CCmd_CreateWnd final : public CBaseCmd {
    public:
        CCmd_CreateWnd(CInnerWndMgr* m, void* k, void* p, const OrreryRect& r, int32_t t)
            : CBaseCmd(m, k), parent_(p), rect_(r), type_(t) {}
        bool Execute() override { return mgr_->CreateWnd(parent_, key_, &rect_, type_); }

    private:
        void* parent_;
        // A copy, because Execute runs later, when the caller's rectangle may be gone. The other
        // commands copy their rectangles, colours and descriptions for the same reason.
        OrreryRect rect_;
        int32_t type_;
    };
    // Like the other window commands, this one holds a raw pointer to the live tree, so it has to
    // be run or dropped before live_ is destroyed.
    Queue(new CCmd_CreateWnd(live_.get(), key, parent, *rect, type), false);
}

void CWallRendererBase::Post_DestoryWnd(void* key) {
    class CCmd_DestoryWnd final : public CBaseCmd {
    public:
        using CBaseCmd::CBaseCmd;
        bool Execute() override { return mgr_->DestroyWnd(key_); }
    };
    // Not coalesced, because creation and destruction of one key must alternate as queued. With
    // [Destroy K, Create K] waiting, replacing the first on a second destroy would give [Create K,
    // Destroy K], and the create would meet the old window.
    Queue(new CCmd_DestoryWnd(live_.get(), key), false);
}

void CWallRendererBase::Post_MoveWnd(void* key, const OrreryRect* rect) {
    class CCmd_MoveWnd final : public CBaseCmd {
    public:
        CCmd_MoveWnd(CInnerWndMgr* m, void* k, const OrreryRect& r) : CBaseCmd(m, k), rect_(r) {}
        bool Execute() override { return mgr_->MoveWnd(key_, &rect_); }

    private:
        OrreryRect rect_;
    };
    // Coalesced because the rectangle is absolute: of moves to x = 10, 20 and 30 still waiting for
    // one window, only the last has to run.
    Queue(new CCmd_MoveWnd(live_.get(), key, *rect), true);
}

void CWallRendererBase::Post_ShowWnd(void* key, bool show) {
    class CCmd_ShowWnd final : public CBaseCmd {
    public:
        CCmd_ShowWnd(CInnerWndMgr* m, void* k, bool s) : CBaseCmd(m, k), show_(s) {}
        bool Execute() override { return mgr_->ShowWnd(key_, show_); }

    private:
        bool show_;
    };
    Queue(new CCmd_ShowWnd(live_.get(), key, show), true);
}

void CWallRendererBase::Post_BringWndToTop(void* key) {
    class CCmd_BringWndToTop final : public CBaseCmd {
    public:
        using CBaseCmd::CBaseCmd;
        bool Execute() override { return mgr_->BringWndToTop(key_); }
    };
    Queue(new CCmd_BringWndToTop(live_.get(), key), false);
}

void CWallRendererBase::Post_SetWndZOrder(void* key, void* other) {
    class CCmd_SetWndZOrder final : public CBaseCmd {
    public:
        CCmd_SetWndZOrder(CInnerWndMgr* m, void* k, void* o) : CBaseCmd(m, k), other_(o) {}
        bool Execute() override { return mgr_->SetWndZOrder(key_, other_); }

    private:
        void* other_;
    };
    // Not coalesced: the command names a second window, so its effect can depend on the order
    // changes that ran before it, and dropping an earlier one could alter the final stacking.
    Queue(new CCmd_SetWndZOrder(live_.get(), key, other), false);
}

void CWallRendererBase::Post_SetStyle(void* key, uint32_t style) {
    class CCmd_SetStyle final : public CBaseCmd {
    public:
        CCmd_SetStyle(CInnerWndMgr* m, void* k, uint32_t s) : CBaseCmd(m, k), style_(s) {}
        bool Execute() override { return mgr_->SetStyle(key_, style_); }

    private:
        uint32_t style_;
    };
    // The style replaces the whole value, not single bits, so dropping an older waiting style
    // loses nothing.
    Queue(new CCmd_SetStyle(live_.get(), key, style), true);
}

void CWallRendererBase::Post_SetBgClr(void* key, const OrreryColor* color) {
    class CCmd_SetBgClr final : public CBaseCmd {
    public:
        CCmd_SetBgClr(CInnerWndMgr* m, void* k, const OrreryColor& c) : CBaseCmd(m, k), color_(c) {}
        bool Execute() override { return mgr_->SetBgClr(key_, &color_); }

    private:
        OrreryColor color_;
    };
    Queue(new CCmd_SetBgClr(live_.get(), key, *color), true);
}

// picture is the frame AddPic built from the description's bitmap. It is built once on the
// caller's thread and handed to both trees.
void CWallRendererBase::Post_AddPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc,
                                IContainer* picture) {
    class CCmd_AddPic final : public CBaseCmd {
    public:
        CCmd_AddPic(CInnerWndMgr* m, void* k, int32_t p, uint32_t i, const RenderPicDesc& d, IContainer* pic)
            : CBaseCmd(m, k), place_(p), id_(i), desc_(d), picture_(pic) {}
        bool Execute() override { return mgr_->AddPic(key_, place_, id_, &desc_, picture_.get()); }

    private:
        int32_t place_;
        uint32_t id_;
        RenderPicDesc desc_;
        // Keeps the picture for the command after the com_ptr in AddPic has gone out of scope.
        com_ptr<IContainer> picture_;
    };
    // Not coalesced, because GetKey returns only the window. Adding ids 1 and 2 to one window
    // gives two commands with equal key and class, and coalescing would lose picture 1. The same
    // holds for SetPic and DelPic.
    Queue(new CCmd_AddPic(live_.get(), key, place, id, *desc, picture), false);
}

void CWallRendererBase::Post_SetPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc) {
    class CCmd_SetPic final : public CBaseCmd {
    public:
        CCmd_SetPic(CInnerWndMgr* m, void* k, int32_t p, uint32_t i, const RenderPicDesc& d)
            : CBaseCmd(m, k), place_(p), id_(i), desc_(d) {}
        bool Execute() override { return mgr_->SetPic(key_, place_, id_, &desc_); }

    private:
        int32_t place_;
        uint32_t id_;
        RenderPicDesc desc_;
    };
    Queue(new CCmd_SetPic(live_.get(), key, place, id, *desc), false);
}

void CWallRendererBase::Post_DelPic(void* key, int32_t place, uint32_t id) {
    class CCmd_DelPic final : public CBaseCmd {
    public:
        CCmd_DelPic(CInnerWndMgr* m, void* k, int32_t p, uint32_t i) : CBaseCmd(m, k), place_(p), id_(i) {}
        bool Execute() override { return mgr_->DelPic(key_, place_, id_); }

    private:
        int32_t place_;
        uint32_t id_;
    };
    Queue(new CCmd_DelPic(live_.get(), key, place, id), false);
}

// Returns without waiting. The flag is written when the command's turn comes, so work queued
// earlier is ahead of the change, and the flag must outlive the command.
void CWallRendererBase::Post_SetBool(bool* flag, bool value) {
    class CCmd_SetBool final : public ICmd {
    public:
        CCmd_SetBool(bool* f, bool v) : flag_(f), value_(v) {}
        bool Execute() override {
            *flag_ = value_;
            return true;
        }
        // No window is involved, so there is no key. All flag commands therefore look alike to
        // Queue, and coalescing them would let a change to one flag delete a change to another.
        void* GetKey() override { return nullptr; }

    private:
        bool* flag_;
        bool value_;
    };
    Queue(new CCmd_SetBool(flag, value), false);
}

// Blocks until the command has run, so on return the flag already holds the value. The caller must
// not be the thread that executes the queue, which would wait for itself, and that thread has to
// be running. The wall renderer uses it to stop drawing before it touches the render context.
void CWallRendererBase::Send_SetBool(bool* flag, bool value) {
    class CCmd_SetBool2 final : public ICmd {
    public:
        CCmd_SetBool2(bool* f, bool v, CWaitObject* w) : flag_(f), value_(v), wait_(w) {}
        bool Execute() override {
            *flag_ = value_;
            {
                // The flag is written before this lock is taken, so a waiter that sees signalled
                // under the same lock also sees the new value.
                CAutoLock hold(wait_->lock);
                wait_->signalled = true;
                // Woken under the lock: the waiter's stack frame (and this
                // object) may go as soon as it sees the flag.
                wait_->done.WakeAll();
            }
            return true;
        }
        void* GetKey() override { return nullptr; }

    private:
        bool* flag_;
        bool value_;
        CWaitObject* wait_;
    };
    // May live on the stack although another thread writes to it, because this method does not
    // return before signalled is set.
    CWaitObject wait;
    Queue(new CCmd_SetBool2(flag, value, &wait), false);
    // SleepCS gives up the lock while it sleeps and holds it again on return. The loop covers a
    // command that has already finished, where it does not sleep at all, as well as a wake without
    // a signal.
    CAutoLock hold(wait.lock);
    while (!wait.signalled) wait.done.SleepCS(wait.lock);
}

void CWallRendererBase::Post_ClearVideo(void* key) {
    class CCmd_ClearVideo final : public CBaseCmd {
    public:
        using CBaseCmd::CBaseCmd;
        bool Execute() override { return mgr_->ClearVideo(key_); }
    };
    // Coalescing keeps the order against frames: [ClearVideo K, SetFrame K] plus ClearVideo
    // becomes [SetFrame K, ClearVideo K], so the window still ends up cleared.
    Queue(new CCmd_ClearVideo(live_.get(), key), true);
}

void CWallRendererBase::Post_SetAspectRatio(void* key, int32_t mode) {
    class CCmd_SetAspectRatio final : public CBaseCmd {
    public:
        CCmd_SetAspectRatio(CInnerWndMgr* m, void* k, int32_t mode) : CBaseCmd(m, k), mode_(mode) {}
        bool Execute() override { return mgr_->SetAspectRatio(key_, mode_); }

    private:
        int32_t mode_;
    };
    Queue(new CCmd_SetAspectRatio(live_.get(), key, mode), true);
}

void CWallRendererBase::Post_SetMirror(void* key, bool flip_vertical, bool mirror_horizontal) {
    class CCmd_SetMirror final : public CBaseCmd {
    public:
        CCmd_SetMirror(CInnerWndMgr* m, void* k, bool v, bool h) : CBaseCmd(m, k), vertical_(v), horizontal_(h) {}
        bool Execute() override { return mgr_->SetMirror(key_, vertical_, horizontal_); }

    private:
        bool vertical_, horizontal_;
    };
    // Both flags travel in one command, so replacing a waiting one cannot lose half of the
    // setting.
    Queue(new CCmd_SetMirror(live_.get(), key, flip_vertical, mirror_horizontal), true);
}

void CWallRendererBase::Post_SetFrame(void* key, IContainer* frame, const OrreryRect* src, const OrreryRect* dst) {
    class CCmd_SetFrame final : public CBaseCmd {
    public:
        CCmd_SetFrame(CInnerWndMgr* m, void* k, IContainer* f, const OrreryRect& s, const OrreryRect& d)
            : CBaseCmd(m, k), frame_(f), src_(s), dst_(d) {}
        // Frame and rectangles change within one command, so no other command can come between
        // them. The rectangles are set even when SetFrame reports failure, and only the frame's
        // result is returned.
        bool Execute() override {
            const bool ok = mgr_->SetFrame(key_, frame_.get());
            mgr_->SetFrameRects(key_, &src_, &dst_);
            return ok;
        }

    private:
        // Holds the frame until the command has run or been replaced, independent of the caller's
        // own reference.
        com_ptr<IContainer> frame_;
        OrreryRect src_, dst_;
    };
    // Coalesced so that a slow worker skips frames instead of piling them up: at most one frame
    // per window waits here, the newest.
    Queue(new CCmd_SetFrame(live_.get(), key, frame, *src, *dst), true);
}

// ---- keyed setters ---------------------------------------------------------------------

bool CWallRendererBase::CreateWnd(void* parent, void* key, const OrreryRect* rect, int32_t type) {
    if (!rect) return false;
    {
        // The shadow tree goes first here, unlike in the other setters, because it can refuse the
        // window. On refusal nothing is queued and the live tree never hears of the key.
        CAutoLock hold(shadow_lock_);
        if (!shadow_->CreateWnd(parent, key, rect, type)) return false;
    }
    // Queued after shadow_lock_ is released, so queue_lock_ is not taken inside it.
    Post_CreateWnd(parent, key, rect, type);
    return true;
}

void CWallRendererBase::DestroyWnd(void* key) {
    Post_DestoryWnd(key);
    CAutoLock hold(shadow_lock_);
    shadow_->DestroyWnd(key);
}

void CWallRendererBase::MoveWnd(void* key, const OrreryRect* rect) {
    // Checked before posting, because Post_MoveWnd dereferences the pointer. A null rectangle
    // changes neither tree.
    if (!rect) return;
    Post_MoveWnd(key, rect);
    CAutoLock hold(shadow_lock_);
    shadow_->MoveWnd(key, rect);
}

void CWallRendererBase::ShowWnd(void* key, bool show) {
    Post_ShowWnd(key, show);
    CAutoLock hold(shadow_lock_);
    shadow_->ShowWnd(key, show);
}

void CWallRendererBase::BringWndToTop(void* key) {
    Post_BringWndToTop(key);
    CAutoLock hold(shadow_lock_);
    shadow_->BringWndToTop(key);
}

void CWallRendererBase::SetWndZOrder(void* key, void* other) {
    Post_SetWndZOrder(key, other);
    CAutoLock hold(shadow_lock_);
    shadow_->SetWndZOrder(key, other);
}

void CWallRendererBase::SetStyle(void* key, uint32_t style) {
    Post_SetStyle(key, style);
    CAutoLock hold(shadow_lock_);
    shadow_->SetStyle(key, style);
}

void CWallRendererBase::SetBgClr(void* key, const OrreryColor* color) {
    if (!color) return;
    Post_SetBgClr(key, color);
    CAutoLock hold(shadow_lock_);
    shadow_->SetBgClr(key, color);
}

// A true result means the picture was built and handed on. A null description or a bitmap that
// cannot be converted returns false before either tree is touched.
bool CWallRendererBase::AddPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc) {
    if (!desc) return false;
    com_ptr<IContainer> picture;
    if (!CreateVideoFrameFromImage(desc->bitmap, allocator_.get(), picture.put()) || !picture) return false;
    Post_AddPic(key, place, id, desc, picture.get());
    CAutoLock hold(shadow_lock_);
    shadow_->AddPic(key, place, id, desc, picture.get());
    return true;
}

bool CWallRendererBase::SetPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc) {
    if (!desc) return false;
    Post_SetPic(key, place, id, desc);
    CAutoLock hold(shadow_lock_);
    // The answer comes from the shadow tree, since the live tree's result is known only later, on
    // the worker.
    return shadow_->SetPic(key, place, id, desc);
}

void CWallRendererBase::DelPic(void* key, int32_t place, uint32_t id) {
    Post_DelPic(key, place, id);
    CAutoLock hold(shadow_lock_);
    shadow_->DelPic(key, place, id);
}

void CWallRendererBase::ClearVideo(void* key) {
    Post_ClearVideo(key);
    CAutoLock hold(shadow_lock_);
    shadow_->ClearVideo(key);
}

void CWallRendererBase::SetAspectRatio(void* key, int32_t mode) {
    Post_SetAspectRatio(key, mode);
    CAutoLock hold(shadow_lock_);
    shadow_->SetAspectRatio(key, mode);
}

void CWallRendererBase::SetMirror(void* key, bool flip_vertical, bool mirror_horizontal) {
    Post_SetMirror(key, flip_vertical, mirror_horizontal);
    CAutoLock hold(shadow_lock_);
    shadow_->SetMirror(key, flip_vertical, mirror_horizontal);
}

void CWallRendererBase::SetFrame(void* key, IContainer* frame, const OrreryRect* src, const OrreryRect* dst) {
    // Stands in for a missing rectangle, because Post_SetFrame copies both by value and cannot
    // take null. The command keeps copies, so this local may go when the method returns.
    const OrreryRect none;
    if (!src) src = &none;
    if (!dst) dst = &none;
    Post_SetFrame(key, frame, src, dst);
    CAutoLock hold(shadow_lock_);
    shadow_->SetFrame(key, frame);
    shadow_->SetFrameRects(key, src, dst);
}

// ---- keyed getters ---------------------------------------------------------------------

bool CWallRendererBase::GetParentWnd(void* key, void** parent) {
    // Reading the shadow tree lets a caller see its own change at once, even while the command for
    // the live tree is still waiting.
    CAutoLock hold(shadow_lock_);
    CInnerWnd* w = shadow_->Find(key);
    // An unknown key and a window without a parent both give false, and *parent is then left as it
    // was.
    if (!w || !w->parent) return false;
    *parent = w->parent->key;
    return true;
}

bool CWallRendererBase::GetWndRect(void* key, OrreryRect* rect) {
    CAutoLock hold(shadow_lock_);
    return shadow_->GetWndRect(key, rect);
}

bool CWallRendererBase::GetStyle(void* key, uint32_t* style) {
    CAutoLock hold(shadow_lock_);
    return shadow_->GetStyle(key, style);
}

bool CWallRendererBase::HitTest(void* key, const OrreryPoint* point, void** found) {
    CAutoLock hold(shadow_lock_);
    return shadow_->HitTest(key, point, found);
}

bool CWallRendererBase::GetBgClr(void* key, OrreryColor* color) {
    CAutoLock hold(shadow_lock_);
    return shadow_->GetBgClr(key, color);
}

bool CWallRendererBase::GetPic(void* key, int32_t place, uint32_t id, RenderPicDesc* desc) {
    CAutoLock hold(shadow_lock_);
    // The null last argument leaves out the picture itself; the caller gets only the description.
    return shadow_->GetPic(key, place, id, desc, nullptr);
}

bool CWallRendererBase::GetAspectRatio(void* key, int32_t* mode) {
    CAutoLock hold(shadow_lock_);
    return shadow_->GetAspectRatio(key, mode);
}

bool CWallRendererBase::GetMirror(void* key, bool* flip_vertical, bool* mirror_horizontal) {
    CAutoLock hold(shadow_lock_);
    return shadow_->GetMirror(key, flip_vertical, mirror_horizontal);
}

com_ptr<IContainer> CWallRendererBase::GetFrame(void* key) {
    // Stays empty if the tree supplies no frame. The caller receives a reference of its own and
    // can use the frame after shadow_lock_ is released.
    com_ptr<IContainer> frame;
    CAutoLock hold(shadow_lock_);
    shadow_->GetFrame(key, frame.put());
    return frame;
}

bool CWallRendererBase::GetVideoLayout(void* key, OrreryRect* src, OrreryRect* dst) {
    CAutoLock hold(shadow_lock_);
    return shadow_->GetFrameLayout(key, src, dst);
}

}  // namespace Orrery
