// The window renderer the host's renders draw through: a video input of the
// media graph that draws frames into a window.
//
// The renderer framework supplies the window renderers; until it does, a
// process-wide factory (set_window_renderer_factory) stands in for the media
// graph's window-renderer creation, and without one no renderer is made.
#pragma once

#include <cstdint>

#include "compat/window/types.h"
#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

inline constexpr IID IID_IVideoRendererWin{0x6BDA86C0, 0xAB9C, 0x48CB, {0x84, 0xA7, 0xE1, 0x8A, 0x40, 0x6C, 0xB4, 0x42}};

// A window renderer: receives frames (0x80000003 for an invalid one) and
// draws them into its window.
class IVideoRenderer : public IVideoInput {
public:
    // Drops the current frame and resets the inner window.
    virtual ErrorCode Clear() = 0;
    // Draws the current picture again.
    virtual ErrorCode Repaint() = 0;
    // 0xAARRGGBB; 0x80000003 for null.
    virtual ErrorCode SetBackgroundColor(const uint32_t* argb) = 0;
    // 0 to 2; other values answer 0x80000003.
    virtual ErrorCode SetDisplayMode(int32_t mode) = 0;

protected:
    ~IVideoRenderer() = default;
};

// The renderer's window side.
class IVideoRendererWin : public IKplUnknown {
public:
    // Reads the window's client rectangle and resizes when it changed.
    virtual ErrorCode OnWindowResized() = 0;
    virtual ErrorCode OnDisplayChanged() = 0;

protected:
    ~IVideoRendererWin() = default;
};

}  // namespace Orrery

// Makes a window renderer for a window (referenced), or answers a failure.
using window_renderer_factory = Orrery::ErrorCode (*)(compat::win::hwnd window, Orrery::IVideoRenderer** out);
// Null removes the factory.
void set_window_renderer_factory(window_renderer_factory factory);
// The media graph's window-renderer creation with default options;
// 0x80000007 without a factory.
Orrery::ErrorCode create_window_renderer(compat::win::hwnd window, Orrery::IVideoRenderer** out);
