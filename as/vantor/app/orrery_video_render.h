// The window renderer the host's renders draw through: the renderer
// framework's video renderer, made by the media graph's factory for the
// window (creation type 0, no size sink).
//
// A process-wide factory (set_window_renderer_factory) can take the place of
// the media graph's creation; tests install recording renderers with it.
#pragma once

#include <cstdint>

#include "compat/window/types.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/render/video_renderer_interfaces.h"

// Makes a window renderer for a window (referenced), or answers a failure.
using window_renderer_factory = Orrery::ErrorCode (*)(compat::win::hwnd window, Orrery::IVideoRenderer** out);
// Null restores the media graph's creation.
void set_window_renderer_factory(window_renderer_factory factory);
// The installed factory's renderer, else the media graph's window renderer
// with default options (the graph is initialised for the process on first use).
Orrery::ErrorCode create_window_renderer(compat::win::hwnd window, Orrery::IVideoRenderer** out);
