// The video renderer's interfaces: a video input that shows frames in one
// window, with its window side, statistics, snapshots and framing switch.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/render/inner_windows.h"
#include "orrery/orrery/source/render/render_interfaces.h"

namespace Orrery {

// Callers reach each interface by passing its identifier to QueryInterface, so a value here is
// part of the binary contract. Changing one makes callers built with the old value fail to find
// the interface.
inline constexpr IID IID_IVideoRenderer{0x8EA12AAC, 0xACD6, 0x4792, {0x8F, 0xEA, 0xE0, 0x46, 0x93, 0xE6, 0x63, 0xFC}};
inline constexpr IID IID_IVideoRendererWin{0x6BDA86C0, 0xAB9C, 0x48CB, {0x84, 0xA7, 0xE1, 0x8A, 0x40, 0x6C, 0xB4, 0x42}};
inline constexpr IID IID_IVideoRendererWin_FlipMode{
    0xCE336FC8, 0x4471, 0x44E9, {0xBD, 0x2E, 0x9C, 0x94, 0x55, 0x40, 0xFC, 0xD8}};
inline constexpr IID IID_IVideoStatistics{0x4E659519, 0x8F87, 0x4198, {0x9F, 0x3E, 0xDF, 0xB5, 0xC1, 0x06, 0xA6, 0x8D}};
inline constexpr IID IID_IVideoSnapshot{0xD6297AA8, 0x162C, 0x4283, {0x8D, 0xE3, 0xC9, 0x93, 0x52, 0x57, 0xCC, 0xBC}};
inline constexpr IID IID_IVideoRendererAdvanced{
    0x4174C8F8, 0xB7B8, 0x455E, {0xAB, 0x2F, 0x26, 0x8F, 0x49, 0xA6, 0x2F, 0x3B}};

// The renderer's slot 3 is the video input's Receive (ReceiveVideoFrame).
class IVideoRenderer : public IVideoInput {
public:
    // The order of these virtual methods fixes their vtable slots. A method inserted in the middle
    // shifts the later ones and breaks callers built against the old order.
    virtual ErrorCode AddOverlayPic(uint32_t id, const RenderPicDesc* desc) = 0;
    virtual ErrorCode DelOverlayPic(uint32_t id) = 0;
    virtual ErrorCode GetOverlayPic(uint32_t id, RenderPicDesc* desc) = 0;
    virtual ErrorCode ClearVideo() = 0;
    virtual ErrorCode Lock() = 0;
    virtual ErrorCode Unlock() = 0;
    virtual ErrorCode Redraw() = 0;
    virtual ErrorCode SetBgClr(const OrreryColor* color) = 0;
    virtual ErrorCode GetBgClr(OrreryColor* color) = 0;
    // In CVideoRenderer underlay and overlay calls end in the same AddPic, DelPic and GetPic
    // helpers. Only the place argument differs: kPicBelowContent here, kPicAboveContent for
    // overlays.
    virtual ErrorCode AddUnderlayPic(uint32_t id, const RenderPicDesc* desc) = 0;
    virtual ErrorCode DelUnderlayPic(uint32_t id) = 0;
    virtual ErrorCode GetUnderlayPic(uint32_t id, RenderPicDesc* desc) = 0;
    virtual ErrorCode SetAspectRatio(int32_t mode) = 0;
    virtual ErrorCode GetAspectRatio(int32_t* mode) = 0;
    // The vertical flag comes first, here and in GetMirror. Both are plain bools, so swapped
    // arguments still compile.
    virtual ErrorCode SetMirror(bool flip_vertical, bool mirror_horizontal) = 0;
    virtual ErrorCode GetMirror(bool* flip_vertical, bool* mirror_horizontal) = 0;

protected:
    // Protected and non-virtual, so code holding an interface pointer cannot delete through it;
    // lifetime goes through AddRef and Release.
    ~IVideoRenderer() = default;
};

class IVideoRendererWin : public IKplUnknown {
public:
    virtual ErrorCode OnDisplayChange() = 0;
    virtual ErrorCode OnSize() = 0;
    // 0 GDI, 1 automatic choice.
    virtual ErrorCode SetRenderMethod(int32_t method) = 0;
    virtual ErrorCode GetRenderMethod(int32_t* method) = 0;
    // 0 draw on the delivering thread, 1 on the window's thread (Redraw from
    // its paint handling), 2 on the shared task worker.
    virtual ErrorCode SetPresentMode(int32_t mode) = 0;
    virtual ErrorCode GetPresentMode(int32_t* mode) = 0;
    virtual ErrorCode SetWndStyle(uint32_t style) = 0;
    virtual ErrorCode GetWndStyle(uint32_t* style) = 0;

protected:
    ~IVideoRendererWin() = default;
};

// Not reference counted, unlike the renderer interfaces. CVideoRenderer stores the sink as a raw
// pointer, so its owner must keep it alive for as long as the renderer may call it.
class IDeviceLostSink {
public:
    virtual void OnDeviceLost() = 0;

protected:
    ~IDeviceLostSink() = default;
};

class IVideoRendererWin_FlipMode : public IKplUnknown {
public:
    virtual ErrorCode SetDeviceLostSink(IDeviceLostSink* sink) = 0;

protected:
    ~IVideoRendererWin_FlipMode() = default;
};

class IVideoStatistics : public IKplUnknown {
public:
    // The counter behind this is 32 bits wide and wraps to 0. Subtract readings as uint32_t to
    // stay right across a wrap: 1 minus 4294967295 gives 2.
    virtual ErrorCode GetFrameCount(uint32_t* count) = 0;

protected:
    ~IVideoStatistics() = default;
};

class IVideoSnapshot : public IKplUnknown {
public:
    virtual ErrorCode GetFrame(IContainer** frame) = 0;
    virtual ErrorCode SnapshotFrame(HBITMAP* bitmap) = 0;
    // The array parameters are really pointers, so the compiler does not check their length; pass
    // room for two elements each. shown_size is unsigned while window_size is signed.
    virtual ErrorCode GetVideoLayout(uint32_t shown_size[2], OrreryRect* src, int32_t window_size[2],
                                     OrreryRect* dst) = 0;
    virtual ErrorCode SnapshotWindow(HBITMAP* bitmap) = 0;

protected:
    ~IVideoSnapshot() = default;
};

class IVideoRendererAdvanced : public IKplUnknown {
public:
    virtual ErrorCode SetFramingMode(int32_t mode) = 0;
    virtual ErrorCode GetFramingMode(int32_t* mode) = 0;

protected:
    ~IVideoRendererAdvanced() = default;
};

class IVideoSizeChangeSink {
public:
    // Both sizes arrive as bare pointers to two elements, so a sink that needs them later should
    // copy the values.
    virtual void OnVideoSizeChanged(const int32_t old_size[2], const int32_t new_size[2]) = 0;

protected:
    ~IVideoSizeChangeSink() = default;
};

}  // namespace Orrery
