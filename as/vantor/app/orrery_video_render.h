// The video interfaces of the media graph and its window renderer, as the
// host's renders use them: a video input receives frames, a query answers the
// input's size limits, the window renderer draws frames into a window.
//
// The renderer framework supplies the window renderers; until it does, a
// process-wide factory (set_window_renderer_factory) stands in for the media
// graph's window-renderer creation, and without one no renderer is made.
#pragma once

#include <cstdint>

#include "compat/window/types.h"
#include "orrery/orrery/source/orrery_container.h"

namespace Orrery {

inline constexpr GUID IID_IBase{0x00000000, 0x2510, 0x7819, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
inline constexpr GUID IID_IVideoInput{0x54292D69, 0x97E6, 0x4AC5, {0xBF, 0x91, 0xB1, 0x62, 0xFB, 0x4C, 0x9E, 0x97}};
inline constexpr GUID IID_IVideoInputQuery{0xFB66D7F8, 0x32CA, 0x4160, {0xBB, 0x2C, 0x08, 0xB9, 0x7C, 0x33, 0x3E, 0x10}};
inline constexpr GUID IID_IVideoRendererWin{0x6BDA86C0, 0xAB9C, 0x48CB, {0x84, 0xA7, 0xE1, 0x8A, 0x40, 0x6C, 0xB4, 0x42}};

// Where frames are delivered.
class IVideoInput : public IUnknown {
public:
    virtual HRESULT ReceiveVideoFrame(IContainer* frame) = 0;

protected:
    ~IVideoInput() = default;
};

// The largest frame an input takes; -1 for no limit.
class IVideoInputQuery : public IUnknown {
public:
    virtual HRESULT GetVideoLimits(int32_t* width, int32_t* height) = 0;

protected:
    ~IVideoInputQuery() = default;
};

// A window renderer: receives frames (0x80000003 for an invalid one) and
// draws them into its window.
class IVideoRenderer : public IVideoInput {
public:
    // Drops the current frame and resets the inner window.
    virtual HRESULT Clear() = 0;
    // Draws the current picture again.
    virtual HRESULT Repaint() = 0;
    // 0xAARRGGBB; 0x80000003 for null.
    virtual HRESULT SetBackgroundColor(const uint32_t* argb) = 0;
    // 0 to 2; other values answer 0x80000003.
    virtual HRESULT SetDisplayMode(int32_t mode) = 0;

protected:
    ~IVideoRenderer() = default;
};

// The renderer's window side.
class IVideoRendererWin : public IUnknown {
public:
    // Reads the window's client rectangle and resizes when it changed.
    virtual HRESULT OnWindowResized() = 0;
    virtual HRESULT OnDisplayChanged() = 0;

protected:
    ~IVideoRendererWin() = default;
};

}  // namespace Orrery

// Makes a window renderer for a window (referenced), or answers a failure.
using window_renderer_factory = Orrery::HRESULT (*)(compat::win::hwnd window, Orrery::IVideoRenderer** out);
// Null removes the factory.
void set_window_renderer_factory(window_renderer_factory factory);
// The media graph's window-renderer creation with default options;
// 0x80000007 without a factory.
Orrery::HRESULT create_window_renderer(compat::win::hwnd window, Orrery::IVideoRenderer** out);
