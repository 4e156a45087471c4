// Render contexts: the scene side of one drawing target. A render context
// owns one draw context, creates the render objects bound to itself and
// forwards fill, clip, begin and present to the draw context.
//
//   CRenderContext             the base (no draw context of its own choosing)
//   CRenderContextWin          + the registry of objects whose device
//                              resources are released and restored around a
//                              device reset (lists: pictures, frames, colours)
//   CRenderContextWin_Smart    chooses the draw API, falls back down to GDI,
//                              recovers lost devices
//   CRenderContextWin_FlipMode Direct3D 11 flip model only, no fallback
//   CRenderContextWin_Memory   off-screen over a GDI memory draw context
//
// Threads: used under the owning renderer's lock; the object lists have a
// lock of their own. Recover runs on the window's thread (the renderer
// enforces that). A render context outlives its render objects.
#pragma once

#include <cstdint>
#include <list>

#include "compat/window/types.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/render/render_interfaces.h"

namespace Orrery {

class CRenderContext : public CKplUnknown, public IRenderContext, public IRenderContextAccel {
public:
    CRenderContext() = default;
    ~CRenderContext() override = default;

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // The kind argument render objects pass when they create a draw picture:
    // usage 0 gives 1, 1 gives 4, 2 gives 2, anything else 0.
    virtual int32_t GetPictureKind(int32_t usage);

    ErrorCode SetRect(const OrreryRect* rect) override;
    ErrorCode CreateFrame(IRenderFrame** out) override;
    ErrorCode CreateFrame2(IRenderFrame2** out) override;
    ErrorCode CreateAsFrame(IRenderAsFrame** out) override;
    ErrorCode CreatePicture(IRenderPicture** out) override;
    ErrorCode CreateColor(IRenderColor** out) override;
    ErrorCode FillRect(const OrreryRect* rect, const OrreryColor* color) override;
    ErrorCode SetClipRect(const OrreryRect* rect) override;
    ErrorCode BeginFrame() override;
    ErrorCode Present() override;

    ErrorCode QueryAccelSupport() override;
    ErrorCode GetAdapterInfo(uint32_t* high, uint32_t* low) override;

    IDrawContext* DrawContext() const { return draw_.get(); }
    IDrawContextAccel* DrawAccel() const { return accel_.get(); }
    // The object registry of Windows contexts; null for the others.
    virtual IRenderCtxWin_ObjMgr* ObjectManager() { return nullptr; }

protected:
    // Takes the draw context's reference and queries its accelerated part.
    void AdoptDrawContext(IDrawContext* context);
    void DropDrawContext();
    // Windows contexts hand Present's result on unchanged (1 included).
    virtual bool PassesPresentResult() const { return false; }

    com_ptr<IDrawContext> draw_;
    com_ptr<IDrawContextAccel> accel_;
};

class CRenderContextWin : public CRenderContext, public IRenderCtxWin_ObjMgr {
public:
    ~CRenderContextWin() override;

    IRenderCtxWin_ObjMgr* ObjectManager() override { return this; }
    void RegisterObject(int32_t list, IRenderObjWin* object) override;
    void UnregisterObject(int32_t list, IRenderObjWin* object) override;
    void ReleaseDeviceObjects(int32_t list);
    bool RestoreDeviceObjects(int32_t list);
    // Lists 1, 0, 2 (frames, pictures, colours).
    void ReleaseAllDeviceObjects();
    bool RestoreAllDeviceObjects();
    size_t ObjectCount(int32_t list);

protected:
    bool PassesPresentResult() const override { return true; }

private:
    CCriticalSection lists_lock_;
    std::list<IRenderObjWin*> lists_[3];
};

class CRenderContextWin_Smart final : public CRenderContextWin, public IRenderContextWin {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // Cannot fail: GDI is the last resort.
    bool Init(compat::win::hwnd window, const OrreryRect* rect, int32_t flag);

    ErrorCode SetRect(const OrreryRect* rect) override;

    ErrorCode Recover() override;
    ErrorCode GetDeviceState(int32_t* state) override;
    ErrorCode OnDisplayChange() override;
    ErrorCode SetRenderMethod(int32_t method) override;
    ErrorCode IsAccelerated(int32_t* accelerated) override;

    int32_t RenderMethod() const { return method_; }
    // The same steps as a display change, with the best draw context (no caller).
    void RecreateDrawContext() { Recreate(true); }

private:
    // Releases device objects, replaces the draw context (best choice with the
    // GDI fallback, or GDI alone) and restores them.
    void Recreate(bool best);
    void FallBackToGdi() { Recreate(false); }
    bool RecoverD3d11(IDrawContextD3d11* d3d);
    bool RecoverD3d9(IDrawContextD3d9* d3d);
    void MakeDrawContext(bool best);

    compat::win::hwnd window_ = nullptr;
    OrreryRect rect_;
    int32_t flag_ = 0;
    int32_t method_ = 1;
};

class CRenderContextWin_FlipMode final : public CRenderContextWin, public IRenderContextWin {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // Direct3D 11 with the flip model (flip type flip_kind + 1), or false.
    bool Init(compat::win::hwnd window, const OrreryRect* rect, int32_t flag, int32_t flip_kind);

    ErrorCode Recover() override;
    ErrorCode GetDeviceState(int32_t* state) override;
    ErrorCode OnDisplayChange() override { return err::ok; }
    ErrorCode SetRenderMethod(int32_t) override { return err::ok; }
    ErrorCode IsAccelerated(int32_t* accelerated) override;
};

class CRenderContextWin_Memory final : public CRenderContext, public IRenderContextMemory {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    bool Init(const OrreryRect* rect);
    ErrorCode GetBitmap(HBITMAP* out) override;
};

// Free creation functions (the renderers construct the classes directly).
ErrorCode CreateRenderContext(IRenderContext** out);
ErrorCode CreateRenderContextWin_Smart(compat::win::hwnd window, const OrreryRect* rect, int32_t flag,
                                       IRenderContext** out);
ErrorCode CreateRenderContextWin_FlipMode(compat::win::hwnd window, const OrreryRect* rect, int32_t flag,
                                          int32_t flip_kind, IRenderContext** out);
ErrorCode CreateRenderContextWin_Memory(const OrreryRect* rect, IRenderContext** out);

}  // namespace Orrery
