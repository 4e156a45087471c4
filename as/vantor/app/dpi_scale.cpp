/*
 * Reads the screen's DPI once, caches it and scales lengths from the 96 DPI base. The scaling
 * methods go through fill(), so the first use reads the display and later ones use the cached
 * pair. The rectangle methods write their result only after the last check has passed, and they
 * fail above 96 DPI because no conversion exists there.
 */
#include "as/vantor/app/dpi_scale.h"

#include <cstdlib>

#include "compat/window/messages.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

using namespace compat::win;

// Half the divisor is added to the absolute product before dividing, and the sign is put back
// afterwards: 2 x 120 / 96 gives (240 + 48) / 96 = 3, and -2 gives -3. The 64-bit product keeps
// the multiplication from overflowing. A zero denominator returns -1.
int mul_div(int n, int numerator, int denominator) {
    if (denominator == 0) return -1;
    int64_t product = static_cast<int64_t>(n) * numerator;
    int64_t half = std::llabs(denominator) / 2;
    int64_t q = (product >= 0) == (denominator > 0) ? (std::llabs(product) + half) / std::llabs(denominator)
                                                    : -((std::llabs(product) + half) / std::llabs(denominator));
    return static_cast<int>(q);
}

dpi_scale& dpi_scale::instance() {
    static dpi_scale scale;
    return scale;
}

void dpi_scale::fill() {
    if (filled_.load(std::memory_order_acquire)) return;
    // Two threads may fill at once; both write the same values.
    dpi_x_.store(get_device_caps(LOGPIXELSX), std::memory_order_release);
    dpi_y_.store(get_device_caps(LOGPIXELSY), std::memory_order_release);
    // Set after both values, so a thread that sees true also sees them.
    filled_.store(true, std::memory_order_release);
}

int dpi_scale::dpi_x() {
    fill();
    return dpi_x_.load(std::memory_order_acquire);
}

int dpi_scale::dpi_y() {
    fill();
    return dpi_y_.load(std::memory_order_acquire);
}

int dpi_scale::scale_x(int n) {
    int dpi = dpi_x();
    return dpi <= 96 ? n : mul_div(n, dpi, 96);
}

int dpi_scale::scale_y(int n) {
    int dpi = dpi_y();
    return dpi <= 96 ? n : mul_div(n, dpi, 96);
}

uint32_t dpi_scale::monitor_dpi(hmonitor monitor) {
    monitor_info info;
    if (monitor && get_monitor_info(monitor, info)) return get_dpi_for_monitor(monitor);
    return static_cast<uint32_t>(dpi_x());
}

bool dpi_scale::is_high_dpi() { return dpi_x() > 96; }

bool dpi_scale::is_child_window(hwnd window) { return (get_window_long(window, GWL_STYLE) & WS_CHILD) != 0; }

// The point is not changed or read; the answer depends on the screen's DPI alone, and both axes
// count.
bool dpi_scale::logical_to_physical(point&) { return dpi_x() <= 96 && dpi_y() <= 96; }

bool dpi_scale::logical_to_physical(rect&) { return dpi_x() <= 96 && dpi_y() <= 96; }

bool dpi_scale::window_rect_physical(hwnd window, rect& out) {
    rect r;
    if (!window || !get_window_rect(window, r) || !logical_to_physical(r)) return false;
    out = r;
    return true;
}

bool dpi_scale::client_rect_physical(hwnd window, rect& out) {
    rect client;
    if (!window || !get_client_rect(window, client)) return false;
    point top_left{client.left, client.top};
    point bottom_right{client.right, client.bottom};
    if (!client_to_screen(window, top_left) || !client_to_screen(window, bottom_right)) return false;
    rect r{top_left.x, top_left.y, bottom_right.x, bottom_right.y};
    if (!logical_to_physical(r)) return false;
    out = r;
    return true;
}

// Climbs while the window has the WS_CHILD style; null when no window is there or the chain of
// parents runs out.
hwnd dpi_scale::top_level_window_at(point screen) {
    hwnd w = window_from_point(screen);
    while (w && is_child_window(w)) w = get_parent(w);
    return w;
}

int scale_x(int n) { return dpi_scale::instance().scale_x(n); }
int scale_y(int n) { return dpi_scale::instance().scale_y(n); }
