// The display model: monitors with their rectangles, work areas and DPI, and
// whether the desktop is composited. It starts as one 1920 x 1080 monitor
// (work area without a 40-pixel task bar at the bottom, 96 DPI) without
// composition (there is no compositor interface here); tests and the X11
// back-end replace it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compat/window/types.h"

namespace compat::win {

struct monitor_desc {
    rect area;
    rect work;
    uint32_t dpi = 96;
    std::string name;
};

struct display_model {
    std::vector<monitor_desc> monitors;  // the first is the primary one
    bool composition = false;            // what DwmIsCompositionEnabled answers
    int digitizer = 0;                   // what GetSystemMetrics(SM_DIGITIZER) answers: no touch input
};

display_model default_display_model();
display_model get_display_model();
// Replaces the model and tells every top-level window (WM_DISPLAYCHANGE,
// without waiting). An empty model is refused.
bool set_display_model(const display_model& model);
// Whether set_display_model was called (the X11 back-end then keeps it).
bool display_model_configured();
// Counts the models set (by set_display_model or the X server): callers that
// keep an answer drawn from the model ask again when it moves.
uint64_t display_model_generation();

class scoped_display_model {
public:
    explicit scoped_display_model(const display_model& model);
    ~scoped_display_model();
    scoped_display_model(const scoped_display_model&) = delete;
    scoped_display_model& operator=(const scoped_display_model&) = delete;

private:
    display_model previous_;
    bool configured_;
};

// Whether the desktop is composited (the model's switch).
bool is_composition_enabled();

// A monitor handle: its index + 1 in the model at the time of the call.
struct hmonitor_tag;
using hmonitor = hmonitor_tag*;

struct monitor_info {
    rect monitor;
    rect work;
    uint32_t flags = 0;  // MONITORINFOF_PRIMARY
    std::string device;
};

hmonitor monitor_from_point(point p, uint32_t flags);
hmonitor monitor_from_rect(const rect& r, uint32_t flags);
hmonitor monitor_from_window(hwnd window, uint32_t flags);
bool get_monitor_info(hmonitor monitor, monitor_info& out);
uint32_t get_dpi_for_monitor(hmonitor monitor);

// SM_CXSCREEN, SM_CYSCREEN, SM_C?ICON, SM_C?SMICON, SM_?VIRTUALSCREEN, SM_CMONITORS,
// SM_DIGITIZER (the model's digitizer state).
int get_system_metrics(int index);
// Capabilities of the screen: LOGPIXELSX/Y (the primary monitor's DPI), HORZRES, VERTRES.
int get_device_caps(int index);

namespace detail {
// Sets the model from the display server without marking it configured.
void set_display_model_from_server(const display_model& model);
}  // namespace detail

}  // namespace compat::win
