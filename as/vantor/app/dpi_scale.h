// DPI scaling of lengths and points. The logical DPI comes from the display
// model (96 until read); a length is unchanged up to 96 DPI, else
// length x DPI / 96 rounded as MulDiv rounds.
#pragma once

#include <atomic>
#include <cstdint>

#include "compat/window/display.h"
#include "compat/window/types.h"

class dpi_scale {
public:
    // The process-wide object, filled on first use.
    static dpi_scale& instance();
    dpi_scale() = default;

    int scale_x(int n);
    int scale_y(int n);
    int dpi_x();
    int dpi_y();
    // The effective DPI of a monitor (the screen's horizontal DPI without one).
    uint32_t monitor_dpi(compat::win::hmonitor monitor);
    bool is_high_dpi();
    static bool is_child_window(compat::win::hwnd window);
    // Logical to physical coordinates: nothing to do up to 96 DPI; above it
    // this platform has no conversion, so false.
    bool logical_to_physical(compat::win::point& p);
    bool logical_to_physical(compat::win::rect& r);
    // The window rectangle in physical coordinates: the compositor's frame
    // bounds do not exist here, so it is the window rectangle, converted.
    // False, `out` untouched, without the window or the conversion.
    bool window_rect_physical(compat::win::hwnd window, compat::win::rect& out);
    // The client rectangle in screen coordinates, then in physical ones; false
    // as above.
    bool client_rect_physical(compat::win::hwnd window, compat::win::rect& out);
    // The top-level window at a screen point (the root of a child found there).
    static compat::win::hwnd top_level_window_at(compat::win::point screen);

private:
    void fill();
    std::atomic<bool> filled_{false};
    std::atomic<int> dpi_x_{96};
    std::atomic<int> dpi_y_{96};
};

// MulDiv(n, numerator, denominator): the product divided, rounded half away from zero.
int mul_div(int n, int numerator, int denominator);

int scale_x(int n);
int scale_y(int n);
