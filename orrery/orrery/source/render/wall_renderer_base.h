// What every wall renderer shares: a tree of inner windows whose root covers
// the wall and whose other windows each belong to a sub-renderer (video or
// application share), keyed by its IWallSubRenderer pointer.
//
// Callers change a shadow copy of the tree at once (it answers every query)
// and queue a command that the worker thread applies to the live tree before
// it draws. Coalescing commands replace the queued one of the same class for
// the same window, so frames and rectangles never pile up. The worker draws
// at most once per 33 ms of the process clock; locked, only after commands
// or Redraw. What a drawing produces (a window's picture, a frame in memory)
// is the derived renderer's.
//
// Threads:
//   - any thread: every interface call and keyed operation;
//   - the worker thread (WorkerProc): runs commands on the live manager,
//     draws; it alone touches the live manager and the pause flags (until
//     teardown has joined it).
// Locks: shadow lock (shadow manager; re-entrant) and queue lock (queue,
// stop, lock state, redraw request). No path holds both at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/command_list.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/render/draw_to_proxy.h"
#include "orrery/orrery/source/render/inner_windows.h"
#include "orrery/orrery/source/render/render_interfaces.h"
#include "orrery/orrery/source/render/wall_interfaces.h"

namespace Orrery {

inline constexpr uint32_t kWallFrameMs = 33;

// The root window's kind.
inline constexpr int32_t kInnerWndRoot = 0;

class CWallSubRenderer;
class CASWallSubRenderer;

class CWallRendererBase : public CKplUnknown, public IWallRenderer, private compat::clock_watcher {
public:
    // A queued change of the live tree.
    class ICmd : public Orrery::ICmd {
    public:
        virtual void* GetKey() = 0;
    };

    CWallRendererBase();
    ~CWallRendererBase() override;

    // IKplUnknown and IWallRenderer; the derived renderers add theirs.
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // IWallRenderer (SetRect is the derived renderer's)
    ErrorCode SetBgClr(const OrreryColor* color) override;
    ErrorCode GetBgClr(OrreryColor* out) override;
    ErrorCode AddPic(int32_t place, uint32_t id, const RenderPicDesc* desc) override;
    ErrorCode SetPic(int32_t place, uint32_t id, const RenderPicDesc* desc) override;
    ErrorCode DelPic(int32_t place, uint32_t id) override;
    ErrorCode GetPic(int32_t place, uint32_t id, RenderPicDesc* out) override;
    ErrorCode CreateSubRenderer(int32_t kind, IWallSubRenderer** out) override;
    ErrorCode HitTest(const OrreryPoint* point, IWallSubRenderer** out) override;
    ErrorCode SetLocked(int32_t locked) override;
    ErrorCode GetLocked(int32_t* out) override;
    ErrorCode Redraw() override;

    // Keyed operations of the sub-renderers (the key first). Setters queue
    // their command, then change the shadow; getters read the shadow.
    bool CreateWnd(void* parent, void* key, const OrreryRect* rect, int32_t type);
    void DestroyWnd(void* key);
    void MoveWnd(void* key, const OrreryRect* rect);
    void ShowWnd(void* key, bool show);
    void BringWndToTop(void* key);
    void SetWndZOrder(void* key, void* other);
    void SetStyle(void* key, uint32_t style);
    void SetBgClr(void* key, const OrreryColor* color);
    bool AddPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc);
    bool SetPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc);
    void DelPic(void* key, int32_t place, uint32_t id);
    void ClearVideo(void* key);
    void SetAspectRatio(void* key, int32_t mode);
    void SetMirror(void* key, bool flip_vertical, bool mirror_horizontal);
    void SetFrame(void* key, IContainer* frame, const OrreryRect* src, const OrreryRect* dst);
    void ClearASData(void* key);
    void SetPresentMode(void* key, int32_t fitting, int32_t overflowing);
    void SetScaleFactor(void* key, float factor);
    void SetViewportOrg(void* key, const OrreryPoint* origin);
    void ASPreferenceForVideoContent(void* key, bool prefer);
    void SetASFrame(void* key, IContainer* frame);
    void SetASCursor(void* key, IContainer* cursor, const OrreryRect* rect);
    void SetASCustomizedDrawToCallback(void* key, ICustomizedDrawToCallback* callback);

    bool GetParentWnd(void* key, void** parent);
    bool GetWndRect(void* key, OrreryRect* rect);
    bool GetStyle(void* key, uint32_t* style);
    bool HitTest(void* key, const OrreryPoint* point, void** found);
    bool GetBgClr(void* key, OrreryColor* color);
    bool GetPic(void* key, int32_t place, uint32_t id, RenderPicDesc* desc);
    bool GetAspectRatio(void* key, int32_t* mode);
    bool GetMirror(void* key, bool* flip_vertical, bool* mirror_horizontal);
    // The held frame with a reference, or null.
    com_ptr<IContainer> GetFrame(void* key);
    bool GetVideoLayout(void* key, OrreryRect* src, OrreryRect* dst);
    // Kind 0 unless the renderer's context takes hardware frames.
    virtual void GetAccelInfo(int32_t* kind, uint64_t* adapter);
    // The held screen frame with a reference, or null.
    com_ptr<IContainer> GetASFrame(void* key);
    bool GetPresentMode(void* key, int32_t* fitting, int32_t* overflowing);
    bool GetScaleFactor(void* key, float* factor);
    bool GetViewportOrg(void* key, OrreryPoint* origin);
    bool GetASLayout(void* key, OrreryRect* src, OrreryRect* dst);

    // Sub-renderer creation under `parent` (null: the root).
    ErrorCode CreateSubRenderer(void* parent, int32_t kind, IWallSubRenderer** out);
    // A proxy for an application-share sub-renderer's draw-to callback for
    // window `key`, owned by the wall until the sub-renderer has gone and the
    // live tree no longer has the window (or until teardown).
    CDrawToProxy* AddDrawToProxy(ICustomizedDrawToCallback* target, void* key);

    // For tests.
    size_t QueuedCommands();
    // The queued commands' class names, head first.
    std::vector<std::string> QueuedCommandNames();
    // How often the worker went to sleep with nothing to do, and whether it
    // sleeps so now (both under the queue lock).
    uint32_t IdleSleeps();
    bool Idle();
    bool StopRequested();
    IRenderContext* RenderContext() const { return context_.get(); }
    size_t DrawToProxies();
    uint32_t FramesDrawn() const { return frames_drawn_.load(std::memory_order_acquire); }
    // Blocks until the count of pictures drawn is no longer `seen` (any thread
    // but the worker; the caller's window messages wait meanwhile).
    void WaitFramesDrawnPast(uint32_t seen) const { frames_drawn_.wait(seen, std::memory_order_acquire); }

protected:
    struct CWaitObject;
    class CBaseCmd;

    // The sub-renderers this renderer makes (new, no reference taken yet).
    virtual CWallSubRenderer* NewVideoSubRenderer() = 0;
    virtual CASWallSubRenderer* NewASSubRenderer() = 0;
    // Drawing is paused (commands still run); the base pauses for a resize.
    virtual bool Paused() const { return resize_pause_; }
    // One drawing of the live tree; then the base paces.
    virtual void DrawOnce() = 0;

    // The managers, then the root window for `rect`; then the worker.
    bool InitTree(const OrreryRect& rect);
    bool StartWorker();
    // Stops and joins the worker (the derived destructor calls it first).
    void StopWorker();
    // Destroys the root, runs every queued command on this thread, deletes
    // the managers.
    void DrainAndDeleteTrees();

    // Queueing: coalescing commands replace the queued one of their class
    // and key; the new one goes to the tail.
    void Queue(ICmd* cmd, bool coalesce);
    void Post_CreateWnd(void* parent, void* key, const OrreryRect* rect, int32_t type);
    void Post_DestoryWnd(void* key);
    void Post_MoveWnd(void* key, const OrreryRect* rect);
    void Post_ShowWnd(void* key, bool show);
    void Post_BringWndToTop(void* key);
    void Post_SetWndZOrder(void* key, void* other);
    void Post_SetStyle(void* key, uint32_t style);
    void Post_SetBgClr(void* key, const OrreryColor* color);
    void Post_AddPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc, IContainer* picture);
    void Post_SetPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc);
    void Post_DelPic(void* key, int32_t place, uint32_t id);
    void Post_SetBool(bool* flag, bool value);
    void Send_SetBool(bool* flag, bool value);
    void Post_ClearVideo(void* key);
    void Post_SetAspectRatio(void* key, int32_t mode);
    void Post_SetMirror(void* key, bool flip_vertical, bool mirror_horizontal);
    void Post_SetFrame(void* key, IContainer* frame, const OrreryRect* src, const OrreryRect* dst);
    void Post_ClearASData(void* key);
    void Post_SetPresentMode(void* key, int32_t fitting, int32_t overflowing);
    void Post_SetScaleFactor(void* key, float factor);
    void Post_SetViewportOrg(void* key, const OrreryPoint* origin);
    void Post_ASPreferenceForVideoContent(void* key, bool prefer);
    void Post_SetASFrame(void* key, IContainer* frame);
    void Post_SetASCursor(void* key, IContainer* cursor, const OrreryRect* rect);
    void Post_SetASCustomizedDrawToCallback(void* key, ICustomizedDrawToCallback* callback);

    com_ptr<IMemoryBufferAllocator> allocator_;
    CCriticalSection shadow_lock_;
    std::unique_ptr<CInnerWndMgr> shadow_;
    std::unique_ptr<CInnerWndMgr> live_;
    com_ptr<IRenderContext> context_;

    CCriticalSection queue_lock_;
    CConditionVariable queue_wake_;
    OrreryRect rect_;  // under shadow_lock_

    // Worker-thread state.
    bool resize_pause_ = false;
    std::atomic<uint32_t> frames_drawn_{0};

private:
    void WorkerProc();
    bool IdleDrawingAllowed() const;  // under the queue lock
    void Pace();
    void on_clock_moved() override;
    // Worker thread, after running commands: frees the proxies of gone
    // sub-renderers whose live window is destroyed.
    void PruneDrawToProxies();

    compat::thread thread_;
    CmdList queue_;
    bool stop_ = false;
    int32_t locked_ = 0;
    bool redraw_ = false;
    bool clock_moved_ = false;
    bool watching_clock_ = false;
    uint32_t idle_sleeps_ = 0;
    bool idle_ = false;
    bool paced_once_ = false;
    uint64_t last_draw_ms_ = 0;

    std::mutex proxies_lock_;
    std::vector<std::unique_ptr<CDrawToProxy>> proxies_;  // under proxies_lock_
};

}  // namespace Orrery
