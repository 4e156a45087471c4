// A video renderer that shows a window's frames through one per-window
// presenter instead of a render context and draw pictures. Which presenter
// the window gets is the presenter factories' choice (the render settings,
// the session kind and the machine's Direct3D back-ends), with the GDI
// presenter as the last resort; the render setting "presenter" says whether a
// window is drawn this way at all (PresenterChoice).
//
// Every frame is handed to the presenter as a whole-picture change; the last
// frame is kept, so that Redraw (the window's paint handling) draws it again.
// A Direct3D presenter creates its device only on the window's thread: a
// frame drawn on another thread before that is skipped, the window is
// invalidated, and its paint handling draws the kept frame.
//
// Threads: every operation may be called from any thread; one recursive
// mutex serialises the calls into the presenter (it has no lock of its own),
// and Lock/Unlock hold it across calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/render/video_renderer_interfaces.h"
#include "orrery/orrery/source/windows/presenter_base.h"

namespace Orrery {

// Values of the render setting "presenter".
namespace presenterchoice {
inline constexpr int32_t none = 0;     // unset or another word: render contexts draw the window
inline constexpr int32_t filters = 1;  // "filters": CreateD3dRenderObjectWithScalingFilters
inline constexpr int32_t luma = 2;     // "luma": CreateD3dRenderObjectWithLumaDoubling
inline constexpr int32_t gdi = 3;      // "gdi": CreateGdiRenderObject2
}  // namespace presenterchoice

// The render setting "presenter" of this process (presenterchoice).
int32_t PresenterChoice();

// The presenter the factories choose for `window`: the Direct3D factory of the
// choice, then the GDI presenter. Null for choice none or when none validates.
CRenderObject* CreateChosenPresenter(compat::win::hwnd window, IFrameConverter* converter, int32_t choice);

// The presenter format of a graph frame format (-1 when presenters do not
// draw it); `bottom_up` is set for the bottom-up layouts.
int32_t PresenterFormatOfFrame(int32_t frame_format, uint32_t* bottom_up);

// A renderer for `window` drawn through the chosen presenter (one reference).
// invalid_argument for a null window or out pointer; failed when no presenter
// can be made for the window.
ErrorCode CreatePresenterVideoRenderer(compat::win::hwnd window, int32_t choice, IVideoRenderer** out);

}  // namespace Orrery
