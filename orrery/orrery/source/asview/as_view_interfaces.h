// The application-sharing view's interfaces: an AS input that shows a shared
// screen in a window of its own, with its control-mode, remote-control,
// window and snapshot sides, and the two plain sinks its owner passes in.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/render/inner_windows.h"
#include "orrery/orrery/source/render/render_interfaces.h"

namespace Orrery {

inline constexpr IID IID_IASView{0x54D8D5C5, 0x4BDC, 0x4CE5, {0x8A, 0x5F, 0x17, 0x38, 0xAC, 0xD9, 0xE7, 0xA6}};
inline constexpr IID IID_IASViewExtension{0x97167946, 0x0784, 0x4761, {0xA1, 0xC0, 0x9B, 0xDF, 0xD4, 0x89, 0xF5, 0xF1}};
inline constexpr IID IID_IASControl{0x7829122D, 0x2897, 0x4CB8, {0xAD, 0x7F, 0x61, 0x5F, 0xB6, 0x3F, 0xEE, 0xA5}};
inline constexpr IID IID_IASViewWin{0x671A4A4A, 0x890A, 0x4B29, {0xAB, 0xE6, 0x80, 0x5D, 0xEF, 0x49, 0x2B, 0xEF}};
inline constexpr IID IID_IASSnapshot{0x1A911F12, 0x1609, 0x4C38, {0x80, 0x93, 0x22, 0xE3, 0x68, 0xB5, 0xB1, 0x8F}};

// What the view tells its creator (a plain interface).
class IASViewSink {
public:
    // Width and height of the shown screen frame before and after a change.
    virtual void OnASSizeChanged(const uint32_t old_size[2], const uint32_t new_size[2]) = 0;
    // Three values of the share viewer, passed through unchanged.
    virtual void OnSharingEvent(intptr_t a, intptr_t b, intptr_t c) = 0;

protected:
    ~IASViewSink() = default;
};

// What the remote controller reports (a plain interface).
class IASRemoteControlSink {
public:
    virtual void OnRemoteControlEvent(intptr_t a, intptr_t b, intptr_t c) = 0;

protected:
    ~IASRemoteControlSink() = default;
};

// Slots 3 and 4 are the AS input's cursor and screen data.
class IASView : public IASInput {
public:
    virtual ErrorCode AddOverlayPic(uint32_t id, const RenderPicDesc* desc) = 0;    // 5
    virtual ErrorCode DelOverlayPic(uint32_t id) = 0;                               // 6
    virtual ErrorCode GetOverlayPic(uint32_t id, RenderPicDesc* desc) = 0;          // 7
    virtual ErrorCode ClearASData() = 0;                                            // 8
    virtual ErrorCode Lock() = 0;                                                   // 9
    virtual ErrorCode Unlock() = 0;                                                 // 10
    virtual ErrorCode Redraw() = 0;                                                 // 11
    virtual ErrorCode SetBgClr(const OrreryColor* color) = 0;                       // 12
    virtual ErrorCode GetBgClr(OrreryColor* color) = 0;                             // 13
    virtual ErrorCode AddUnderlayPic(uint32_t id, const RenderPicDesc* desc) = 0;   // 14
    virtual ErrorCode DelUnderlayPic(uint32_t id) = 0;                              // 15
    virtual ErrorCode GetUnderlayPic(uint32_t id, RenderPicDesc* desc) = 0;         // 16
    virtual ErrorCode SetWindowRect(int32_t x, int32_t y, int32_t width, int32_t height) = 0;  // 17
    virtual ErrorCode SetPresentMode(int32_t fitting, int32_t overflowing) = 0;     // 18
    virtual ErrorCode GetPresentMode(int32_t* fitting, int32_t* overflowing) = 0;   // 19
    virtual ErrorCode GetASFrameSize(int32_t* width, int32_t* height) = 0;          // 20
    virtual ErrorCode SetViewportOrg(int32_t x, int32_t y) = 0;                     // 21
    virtual ErrorCode GetViewportOrg(int32_t* x, int32_t* y) = 0;                   // 22
    virtual ErrorCode SetScaleFactor(float factor) = 0;                             // 23
    virtual ErrorCode GetScaleFactor(float* factor) = 0;                            // 24
    virtual ErrorCode GetASLayout(uint32_t frame_size[2], OrreryRect* src, int32_t window_size[2],
                                  OrreryRect* dst) = 0;                             // 25
    virtual ErrorCode SetFollowCursor(int32_t follow) = 0;                          // 26
    virtual ErrorCode ASPreferenceForVideoContent(int32_t prefer) = 0;              // 27

protected:
    ~IASView() = default;
};

// Control modes: 0 view only, 1 interactive without remote control, 2 remote control.
class IASViewExtension : public IKplUnknown {
public:
    virtual ErrorCode SetControlMode(int32_t mode) = 0;
    virtual ErrorCode GetControlMode(int32_t* mode) = 0;

protected:
    ~IASViewExtension() = default;
};

class IASControl : public IKplUnknown {
public:
    virtual ErrorCode SetRemoteControlSink(IASRemoteControlSink* sink) = 0;
    virtual ErrorCode SendRemoteControlCommand(uint64_t a, uint32_t b) = 0;
    virtual ErrorCode SetRemoteControlOption(int32_t option) = 0;
    virtual ErrorCode SetRemoteControlFlag(int32_t flag) = 0;

protected:
    ~IASControl() = default;
};

class IASViewWin : public IKplUnknown {
public:
    virtual ErrorCode OnDisplayChange() = 0;                    // 3
    virtual ErrorCode SetFocus() = 0;                           // 4
    virtual ErrorCode SetRenderMethod(int32_t method) = 0;      // 5
    virtual ErrorCode GetRenderMethod(int32_t* accelerated) = 0;  // 6
    virtual ErrorCode EnableTouch(bool enable) = 0;             // 7
    virtual ErrorCode SetTouchPassThrough(int32_t pass) = 0;    // 8

protected:
    ~IASViewWin() = default;
};

// The bitmaps belong to the caller.
class IASSnapshot : public IKplUnknown {
public:
    virtual ErrorCode SnapshotFrame(bool with_cursor, HBITMAP* out) = 0;
    virtual ErrorCode SnapshotWindow(HBITMAP* out) = 0;

protected:
    ~IASSnapshot() = default;
};

}  // namespace Orrery
