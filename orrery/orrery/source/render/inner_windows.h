// Inner windows: the layout tree of one renderer. An inner window is a
// rectangle inside the renderer's drawing target with its own background
// colour, style, visibility, overlay pictures and, for video windows, a frame.
// The manager owns the tree, finds windows by the owner's keys, and runs the
// prepare pass (creating and updating render objects) and the draw pass
// (drawing them bottom to top with clipping).
//
// Threads: no locks; every call runs under the owning renderer's lock. Render
// objects of released windows are collected and released at the next
// PrepareScene, on the drawing thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/render/render_interfaces.h"

namespace Orrery {

enum RenderAspectRatioMode : int32_t { kAspectStretch = 0, kAspectFit = 1, kAspectFill = 2 };
enum InnerPicPlace : int32_t { kPicBelowContent = 0, kPicAboveContent = 1, kPicAboveChildren = 2 };
enum InnerWndType : int32_t { kInnerWndVideo = 1, kInnerWndAs = 2 };
// How an application-share frame is placed: 0 centred (scrolled by the
// viewport origin when larger than the window), 1 stretched, 2 fitted keeping
// the aspect, 3 placed by the owner's draw-to callback. A window has two: one
// for a scaled frame that fits, one for a frame that does not.
enum ASPresentMode : int32_t { kPresentCentre = 0, kPresentStretch = 1, kPresentFit = 2, kPresentCustom = 3 };

// The owner's placement of an application-share frame (a plain interface).
class ICustomizedDrawToCallback {
public:
    // On entry `dst` holds the window rectangle; the callback writes the
    // destination relative to the window's origin.
    virtual ErrorCode GetDrawToRect(const int32_t frame_size[2], const int32_t window_size[2], OrreryRect* dst) = 0;

protected:
    ~ICustomizedDrawToCallback() = default;
};

// Style bits of an inner window.
inline constexpr uint32_t kStyleBlendAndFill = 1;  // blend the content, always fill the background
inline constexpr uint32_t kStyleNoBackground = 2;

// An overlay picture's description. Anchor bit 0: left edge from the right
// edge; bit 1: right edge from the right edge; bit 2: top from the bottom;
// bit 3: bottom from the bottom.
struct RenderPicDesc {
    HBITMAP bitmap = nullptr;
    uint32_t anchor = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    uint8_t alpha = 255;
};

class IRenderObjCollector {
public:
    virtual ~IRenderObjCollector() = default;
    // Takes over the caller's reference.
    virtual void Collect(IKplUnknown* object) = 0;
};

class CInnerWnd;

// The registry every inner window joins when it is constructed and leaves
// when it is destroyed.
class IInnerWndMgr {
public:
    virtual ~IInnerWndMgr() = default;
    // Adds the pair unless the key is present; whether it added.
    virtual bool RegisterWnd(void* key, CInnerWnd* wnd) = 0;
    virtual void UnregisterWnd(void* key) = 0;
};

class CInnerWndMgr;

namespace innerwnd {
// Hands a window's render object to the collector (released at the next
// scene), or releases it at once without one.
template <class T>
void ReleaseInto(IRenderObjCollector* collector, T*& object) {
    if (!object) return;
    if (collector) {
        collector->Collect(object);
    } else {
        object->Release();
    }
    object = nullptr;
}

template <class T>
void ReleaseNow(T*& object) {
    if (object) object->Release();
    object = nullptr;
}
}  // namespace innerwnd

class CInnerPic {
public:
    CInnerPic(const RenderPicDesc& desc, IContainer* picture, IRenderObjCollector* collector);
    ~CInnerPic();
    void Prepare(const OrreryRect& window, IRenderContext* ctx, uint32_t index);
    void Draw(uint32_t index);
    void ReleaseContextObjects(uint32_t index);
    // The destination of the picture in a window's absolute rectangle.
    static OrreryRect Place(const RenderPicDesc& desc, const OrreryRect& window);

    RenderPicDesc desc;
    com_ptr<IContainer> picture;

private:
    IRenderObjCollector* collector_;
    IRenderPicture* objects_[2] = {nullptr, nullptr};
};

class CInnerWnd {
public:
    CInnerWnd(void* key, CInnerWndMgr* mgr, CInnerWnd* parent, const OrreryRect& rect, int32_t kind);
    virtual ~CInnerWnd();

    virtual bool Prepare(const OrreryRect& abs, IRenderContext* ctx, uint32_t index);
    virtual void DrawBackground(uint32_t index);
    virtual void DrawContent(uint32_t) {}
    virtual void ReleaseContextObjects(uint32_t index);

    void PrepareTree(const OrreryRect& parent_rect, IRenderContext* ctx, uint32_t index);
    void DrawTree(const OrreryRect& parent_rect, IRenderContext* ctx, uint32_t index);
    void ReleaseTreeObjects(uint32_t index);
    CInnerWnd* HitTest(int32_t px, int32_t py);

    void* key;
    CInnerWndMgr* mgr;
    CInnerWnd* parent;
    OrreryRect rect;
    bool shown = true;
    uint32_t style = 0;
    OrreryColor background;
    std::map<uint32_t, std::unique_ptr<CInnerPic>> pictures[3];
    std::list<CInnerWnd*> children;  // owned; the last is on top
    int32_t kind;

protected:
    // The background object of `index` after the content computed `content`.
    bool PrepareBackground(const OrreryRect& abs, const OrreryRect& content, IRenderContext* ctx, uint32_t index);
    void Collect(IKplUnknown* object);

    IRenderColor* colors_[2] = {nullptr, nullptr};
};

class CInnerWndForVideo final : public CInnerWnd {
public:
    CInnerWndForVideo(void* key, CInnerWndMgr* mgr, CInnerWnd* parent, const OrreryRect& rect)
        : CInnerWnd(key, mgr, parent, rect, kInnerWndVideo) {}
    ~CInnerWndForVideo() override;

    bool Prepare(const OrreryRect& abs, IRenderContext* ctx, uint32_t index) override;
    void DrawContent(uint32_t index) override;
    void ReleaseContextObjects(uint32_t index) override;
    // Source and destination for window rectangle `w`; the drawing form puts
    // the source back into the frame's own pixels for quarter turns.
    void FrameRects(const OrreryRect& w, bool drawing_form, OrreryRect* src, OrreryRect* dst) const;

    com_ptr<IContainer> frame;
    bool flip_vertical = false;
    bool mirror_horizontal = false;
    int32_t aspect = kAspectStretch;
    OrreryRect explicit_src;
    OrreryRect explicit_dst;

private:
    IRenderFrame* frames_[2] = {nullptr, nullptr};
};

// Application-share windows: the shared screen's frame with the sharer's
// cursor, placed by the present modes, scale factor and viewport origin.
class CInnerWndForAs : public CInnerWnd {
public:
    CInnerWndForAs(void* key, CInnerWndMgr* mgr, CInnerWnd* parent, const OrreryRect& rect, int32_t kind)
        : CInnerWnd(key, mgr, parent, rect, kind) {}
    ~CInnerWndForAs() override;

    bool Prepare(const OrreryRect& abs, IRenderContext* ctx, uint32_t index) override;
    void DrawContent(uint32_t index) override;
    void ReleaseContextObjects(uint32_t index) override;
    // The frame's source (its own pixels) and destination for window
    // rectangle `w`; both empty without a frame.
    void FrameRects(const OrreryRect& w, OrreryRect* src, OrreryRect* dst) const;

    com_ptr<IContainer> frame;
    int32_t present_modes[2] = {kPresentCentre, kPresentCentre};
    OrreryPoint viewport;
    float scale = 1.0f;
    int32_t prefer_video = 0;
    ICustomizedDrawToCallback* draw_to = nullptr;  // not owned
    com_ptr<IContainer> cursor;
    OrreryRect cursor_rect;  // in the frame's pixels

protected:
    IRenderAsFrame* as_frames_[2] = {nullptr, nullptr};
};

// An application-share window that also draws a video region embedded in the
// shared frame, cut out by the frame's mask.
class CInnerWndForAs2 final : public CInnerWndForAs {
public:
    CInnerWndForAs2(void* key, CInnerWndMgr* mgr, CInnerWnd* parent, const OrreryRect& rect)
        : CInnerWndForAs(key, mgr, parent, rect, kInnerWndAs) {}
    ~CInnerWndForAs2() override;

    bool Prepare(const OrreryRect& abs, IRenderContext* ctx, uint32_t index) override;
    void DrawContent(uint32_t index) override;
    void ReleaseContextObjects(uint32_t index) override;
    // Where the embedded video lands: its source in the video frame and its
    // destination; false when there is no usable region (no video, no mask,
    // a mask too short for its header and pixels, or a zero reference size).
    bool VideoRegion(const OrreryRect& abs, IContainer** video, IMemoryBuffer** mask, OrreryRect* src,
                     OrreryRect* dst) const;

private:
    IRenderFrame2* regions_[2] = {nullptr, nullptr};
};

// The bytes before the pixels of an embedded video's mask: the region in
// the sharer's coordinates (four uint32 from byte 0) and the reference size
// (uint32 at bytes 56 and 60).
inline constexpr uint32_t kASMaskHeaderBytes = 80;

class CInnerWndMgr final : public IInnerWndMgr, public IRenderObjCollector {
public:
    CInnerWndMgr() = default;
    ~CInnerWndMgr() override;

    bool RegisterWnd(void* key, CInnerWnd* wnd) override;
    void UnregisterWnd(void* key) override;
    void Collect(IKplUnknown* object) override;

    bool CreateWnd(void* parent_key, void* key, const OrreryRect* rect, int32_t kind);
    bool DestroyWnd(void* key);
    bool MoveWnd(void* key, const OrreryRect* rect);
    bool GetWndRect(void* key, OrreryRect* rect);
    bool ShowWnd(void* key, bool shown);
    bool IsWndShown(void* key, bool* shown);
    bool BringWndToTop(void* key);
    bool SetWndZOrder(void* key, void* other_key);
    bool SetStyle(void* key, uint32_t style);
    bool GetStyle(void* key, uint32_t* style);
    bool HitTest(void* key, const OrreryPoint* point, void** found);
    bool SetBgClr(void* key, const OrreryColor* color);
    bool GetBgClr(void* key, OrreryColor* color);
    bool AddPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc, IContainer* picture);
    bool SetPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc);
    bool GetPic(void* key, int32_t place, uint32_t id, RenderPicDesc* desc, IContainer** picture);
    bool DelPic(void* key, int32_t place, uint32_t id);
    bool SetFrame(void* key, IContainer* frame);
    bool GetFrame(void* key, IContainer** frame);
    bool ClearVideo(void* key);
    bool SetAspectRatio(void* key, int32_t mode);
    bool GetAspectRatio(void* key, int32_t* mode);
    bool SetMirror(void* key, bool flip_vertical, bool mirror_horizontal);
    bool GetMirror(void* key, bool* flip_vertical, bool* mirror_horizontal);
    bool SetFrameRects(void* key, const OrreryRect* src, const OrreryRect* dst);
    bool GetFrameRects(void* key, OrreryRect* src, OrreryRect* dst);
    bool GetFrameLayout(void* key, OrreryRect* src, OrreryRect* dst);
    bool SetASFrame(void* key, IContainer* frame);
    bool GetASFrame(void* key, IContainer** frame);
    bool ClearASData(void* key);
    bool SetASCursor(void* key, IContainer* cursor);
    bool GetASCursor(void* key, IContainer** cursor);
    bool ClearASCursor(void* key);
    bool SetASCursorRect(void* key, const OrreryRect* rect);
    bool GetASCursorRect(void* key, OrreryRect* rect);
    bool SetScaleFactor(void* key, float factor);
    bool GetScaleFactor(void* key, float* factor);
    bool SetViewportOrg(void* key, const OrreryPoint* origin);
    bool GetViewportOrg(void* key, OrreryPoint* origin);
    bool SetASPresentMode(void* key, int32_t fitting, int32_t overflowing);
    bool GetASPresentMode(void* key, int32_t* fitting, int32_t* overflowing);
    bool SetASPreferenceForVideoContent(void* key, int32_t value);
    bool SetASCustomizedDrawToCallback(void* key, ICustomizedDrawToCallback* callback);
    // The frame's source and destination for the window's absolute rectangle.
    bool GetASLayout(void* key, OrreryRect* src, OrreryRect* dst);

    void PrepareScene(const OrreryRect* rect, IRenderContext* ctx);
    void DrawScene(const OrreryRect* rect, IRenderContext* ctx);
    void RenderTo(IRenderContext* ctx);
    void ReleaseContextObjects(uint32_t index);
    void ReleaseAllContextObjects();
    void ReleaseCollected();

    CInnerWnd* Find(void* key) const;
    CInnerWndForVideo* FindVideo(void* key) const;
    CInnerWndForAs* FindAs(void* key) const;
    CInnerWnd* Root() const { return root_; }
    size_t CollectedCount() const { return collected_.size(); }

private:
    std::map<void*, CInnerWnd*> windows_;
    CInnerWnd* root_ = nullptr;
    std::vector<IKplUnknown*> collected_;
};

}  // namespace Orrery
