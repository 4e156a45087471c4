// The wall renderers' interfaces: a wall of inner windows drawn into one
// host window (IWallRenderer and its window, snapshot and flip-mode sides)
// and the sub-renderers that each own one window of it.
#pragma once

#include <cstdint>

#include "compat/window/types.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/render/inner_windows.h"
#include "orrery/orrery/source/render/render_interfaces.h"

namespace Orrery {

// The ids QueryInterface compares against. They are part of the contract with callers, so a
// changed value makes existing queries fail.
inline constexpr IID IID_IWallRenderer{0xEE316608, 0x5A95, 0x44B8, {0x96, 0x25, 0xAE, 0x8A, 0x9A, 0xED, 0xE3, 0xB6}};
inline constexpr IID IID_IWallSnapshot{0x30400774, 0x3974, 0x4009, {0xA1, 0xC1, 0xE1, 0xBB, 0x27, 0x20, 0x48, 0x41}};
inline constexpr IID IID_IWallRendererWin{0x8A6C719B, 0x1488, 0x4EC0, {0x8D, 0x70, 0x80, 0x02, 0xA1, 0x86, 0x09, 0x10}};
// Answered only by a wall created in flip mode; other walls return no_interface for it.
inline constexpr IID IID_IWallRendererWin_FlipMode{
    0x609EBF07, 0xBB95, 0x4BA9, {0x9F, 0xE6, 0xDB, 0xA9, 0x73, 0xCD, 0xF8, 0x5C}};
inline constexpr IID IID_IWallSubRenderer{0xCA0BC4A4, 0x19F8, 0x44AE, {0xB8, 0x2B, 0x0F, 0x99, 0x2E, 0x77, 0x5A, 0x4E}};
inline constexpr IID IID_IVideoWallSubRenderer{
    0xEF2F6952, 0x1D1F, 0x4CD9, {0xBD, 0x26, 0xA4, 0x32, 0x28, 0xD6, 0xF2, 0xB8}};

inline constexpr IID IID_IASWallSubRenderer{0x03C8ED8C, 0xDF48, 0x4B22, {0x9B, 0x8D, 0xB0, 0x8E, 0x8B, 0xC3, 0x5A, 0xB6}};

// The kinds CreateSubRenderer takes.
namespace wallkind {
inline constexpr int32_t video = 0, as = 1;
}

// One window of the wall. The methods take no key because the object stands for its window. The
// order of the virtual methods fixes their vtable slots, so one inserted in the middle shifts
// those after it for callers that are already built.
class IWallSubRenderer : public IKplUnknown {
public:
    virtual ErrorCode MoveWnd(const OrreryRect* rect) = 0;
    virtual ErrorCode GetWndRect(OrreryRect* out) = 0;
    virtual ErrorCode ShowWnd(int32_t show) = 0;
    virtual ErrorCode BringWndToTop() = 0;
    // The other window is given as an interface here, whereas the renderer beneath works with
    // plain keys.
    virtual ErrorCode SetWndZOrder(IWallSubRenderer* other) = 0;
    virtual ErrorCode SetStyle(uint32_t style) = 0;
    // Sets bits 0 and 1 of *in_out where the style has them, keeps the rest.
    virtual ErrorCode GetStyle(int32_t* in_out) = 0;
    virtual ErrorCode SetBgClr(const OrreryColor* color) = 0;
    virtual ErrorCode GetBgClr(OrreryColor* out) = 0;
    // place and id together name a picture within the window; SetPic, DelPic and GetPic take the
    // same pair to find it again.
    virtual ErrorCode AddPic(int32_t place, uint32_t id, const RenderPicDesc* desc) = 0;
    virtual ErrorCode SetPic(int32_t place, uint32_t id, const RenderPicDesc* desc) = 0;
    virtual ErrorCode DelPic(int32_t place, uint32_t id) = 0;
    virtual ErrorCode GetPic(int32_t place, uint32_t id, RenderPicDesc* out) = 0;
    virtual ErrorCode CreateSubRenderer(int32_t kind, IWallSubRenderer** out) = 0;
    // Typed as IKplUnknown, the base that IWallRenderer and IWallSubRenderer have in common, so it
    // can carry either. The caller queries for the interface it needs.
    virtual ErrorCode GetParent(IKplUnknown** out) = 0;
    virtual ErrorCode HitTest(const OrreryPoint* point, IWallSubRenderer** out) = 0;

protected:
    // Protected and not virtual, so a holder cannot delete the object through this pointer and has
    // to give back its reference instead. The other interfaces here do the same.
    ~IWallSubRenderer() = default;
};

// The wall as a whole. Its colour and picture methods mirror those of a sub-renderer, but a
// sub-renderer's window is moved with MoveWnd, while the wall is sized with SetRect, which also
// resizes the render context.
class IWallRenderer : public IKplUnknown {
public:
    // A null rectangle is an invalid argument. A width or height of 0 is raised to 1, so 0 x 720
    // becomes 1 x 720.
    virtual ErrorCode SetRect(const OrreryRect* rect) = 0;
    virtual ErrorCode SetBgClr(const OrreryColor* color) = 0;
    virtual ErrorCode GetBgClr(OrreryColor* out) = 0;
    virtual ErrorCode AddPic(int32_t place, uint32_t id, const RenderPicDesc* desc) = 0;
    virtual ErrorCode SetPic(int32_t place, uint32_t id, const RenderPicDesc* desc) = 0;
    virtual ErrorCode DelPic(int32_t place, uint32_t id) = 0;
    virtual ErrorCode GetPic(int32_t place, uint32_t id, RenderPicDesc* out) = 0;
    virtual ErrorCode CreateSubRenderer(int32_t kind, IWallSubRenderer** out) = 0;
    virtual ErrorCode HitTest(const OrreryPoint* point, IWallSubRenderer** out) = 0;
    virtual ErrorCode SetLocked(int32_t locked) = 0;
    virtual ErrorCode GetLocked(int32_t* out) = 0;
    virtual ErrorCode Redraw() = 0;

protected:
    ~IWallRenderer() = default;
};

// The picture is drawn afresh from the shadow tree into a memory context, so it shows the state
// last set by callers, not necessarily what the worker has already drawn.
class IWallSnapshot : public IKplUnknown {
public:
    // A new DIB section of the whole wall; the caller owns it.
    virtual ErrorCode Snapshot(HBITMAP* out) = 0;

protected:
    ~IWallSnapshot() = default;
};

class IWallRendererWin : public IKplUnknown {
public:
    // Accepts 0 and 1; other values give invalid_argument. Asking for the method already in use
    // returns at once without pausing the drawing.
    virtual ErrorCode SetRenderMethod(int32_t method) = 0;
    // Reports the value last read back from the render context, which need not be the one last
    // asked for.
    virtual ErrorCode GetRenderMethod(int32_t* out) = 0;

protected:
    ~IWallRendererWin() = default;
};

class IDeviceLostSink;

class IWallRendererWin_FlipMode : public IKplUnknown {
public:
    // Setting a sink also re-arms its notification, which is otherwise given once and not repeated
    // on later retries.
    virtual ErrorCode SetDeviceLostSink(IDeviceLostSink* sink) = 0;

protected:
    ~IWallRendererWin_FlipMode() = default;
};

// The video sub-renderer's input (slot 3 is Receive, ReceiveVideoFrame).
class IVideoWallSubRenderer : public IVideoInput {
public:
    virtual ErrorCode ClearVideo() = 0;
    virtual ErrorCode SetAspectRatio(int32_t mode) = 0;
    virtual ErrorCode GetAspectRatio(int32_t* out) = 0;
    // Vertical comes first. Both parameters are bool, so swapped arguments compile without
    // complaint.
    virtual ErrorCode SetMirror(bool flip_vertical, bool mirror_horizontal) = 0;
    virtual ErrorCode GetMirror(bool* flip_vertical, bool* mirror_horizontal) = 0;
    // The array parameters are plain pointers to the compiler, so the caller must supply room for
    // two elements in each of them.
    virtual ErrorCode GetVideoLayout(uint32_t frame_size[2], OrreryRect* src, int32_t window_size[2],
                                     OrreryRect* dst) = 0;

protected:
    ~IVideoWallSubRenderer() = default;
};

// The application-share sub-renderer's input (slot 3 ReceiveCursorData is the
// cursor data, slot 4 ReceiveASData the screen data) and its layout settings.
class IASWallSubRenderer : public IASInput {
public:
    virtual ErrorCode ClearASData() = 0;
    // Each mode 0 to 3 (ASPresentMode), else 0x80000003.
    virtual ErrorCode SetPresentMode(int32_t fitting, int32_t overflowing) = 0;
    // Same order as SetPresentMode, fitting before overflowing; with equal types a swap goes
    // unnoticed.
    virtual ErrorCode GetPresentMode(int32_t* fitting, int32_t* overflowing) = 0;
    virtual ErrorCode GetASFrameSize(int32_t* width, int32_t* height) = 0;
    virtual ErrorCode SetViewportOrg(int32_t x, int32_t y) = 0;
    virtual ErrorCode GetViewportOrg(int32_t* x, int32_t* y) = 0;
    virtual ErrorCode SetScaleFactor(float factor) = 0;
    virtual ErrorCode GetScaleFactor(float* out) = 0;
    virtual ErrorCode GetASLayout(uint32_t frame_size[2], OrreryRect* src, int32_t window_size[2],
                                  OrreryRect* dst) = 0;
    virtual ErrorCode SetFollowCursor(int32_t follow) = 0;
    virtual ErrorCode ASPreferenceForVideoContent(int32_t prefer) = 0;

protected:
    ~IASWallSubRenderer() = default;
};

}  // namespace Orrery
