/*
 * Keeps one process-wide display model behind a mutex and answers questions about monitors,
 * metrics and DPI from it. Changes go through replace, which swaps the model and raises the
 * generation under the lock, then notifies the top-level windows once the lock is free. Monitor
 * handles are positions in the current list, so one kept across a change may name another monitor
 * or none. Both setters refuse an empty list, which is why readers can use front() unchecked.
 */
#include "compat/window/display.h"
#include "compat/window/touch.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

namespace compat::win {

namespace {

struct state {
    std::mutex mutex;
    display_model model = default_display_model();
    bool configured = false;
    uint64_t generation = 0;
};

state& st() {
    static state* s = new state();
    return *s;
}

// Squared distance from `p` to the nearest pixel of `r`, 0 inside; squares are enough for
// comparing. Right and bottom are exclusive, hence the - 1: for a 1920 x 1080 monitor at the
// origin, the point (1930, 500) gives dx = 1930 - 1919 = 11 and the result 121.
int64_t distance2(const rect& r, point p) {
    int64_t dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - (r.right - 1) : 0);
    int64_t dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - (r.bottom - 1) : 0);
    return dx * dx + dy * dy;
}

// The + 1 keeps the first monitor's handle from being null, which stands for no monitor.
hmonitor handle_of(size_t index) { return reinterpret_cast<hmonitor>(static_cast<std::uintptr_t>(index + 1)); }

void notify_windows(const display_model& model) {
    const rect& a = model.monitors.front().area;
    // The wparam is the colour depth in bits per pixel, and the lparam packs the primary monitor's
    // size.
    for (hwnd h : top_level_windows())
        send_notify_message(h, WM_DISPLAYCHANGE, 32, make_lparam(a.width(), a.height()));
}

void replace(const display_model& model, bool configured) {
    {
        std::lock_guard<std::mutex> lk(st().mutex);
        st().model = model;
        st().configured = configured;
        ++st().generation;
    }
    // Called with the mutex released: a window procedure that reacts by asking for metrics would
    // lock it again, and it is not recursive.
    notify_windows(model);
}

}  // namespace

display_model default_display_model() {
    monitor_desc m;
    m.area = {0, 0, 1920, 1080};
    m.work = {0, 0, 1920, 1040};
    m.dpi = 96;
    m.name = "DISPLAY1";
    display_model model;
    model.monitors.push_back(m);
    return model;
}

display_model get_display_model() {
    std::lock_guard<std::mutex> lk(st().mutex);
    return st().model;
}

uint64_t display_model_generation() {
    std::lock_guard<std::mutex> lk(st().mutex);
    return st().generation;
}

bool set_display_model(const display_model& model) {
    if (model.monitors.empty()) return false;
    replace(model, true);
    return true;
}

bool is_composition_enabled() {
    std::lock_guard<std::mutex> lk(st().mutex);
    return st().model.composition;
}

bool display_model_configured() {
    std::lock_guard<std::mutex> lk(st().mutex);
    return st().configured;
}

// Does not look at the configured flag itself. A caller that wants to keep a model set by the
// program must ask display_model_configured first.
void detail::set_display_model_from_server(const display_model& model) {
    if (model.monitors.empty()) return;
    replace(model, false);
}

// The old model and flag are read before set_display_model marks the new one configured. If
// `model` is empty, it is refused and the current one stays.
scoped_display_model::scoped_display_model(const display_model& model)
    : previous_(get_display_model()), configured_(display_model_configured()) {
    set_display_model(model);
}

// Uses replace, because set_display_model would mark the restored model configured whatever the
// flag was before. Nested scopes must end in reverse order.
scoped_display_model::~scoped_display_model() { replace(previous_, configured_); }

hmonitor monitor_from_point(point p, uint32_t flags) {
    // A one-pixel rectangle, so a point on a monitor shares an area of 1 with it and needs no
    // fallback.
    return monitor_from_rect({p.x, p.y, p.x + 1, p.y + 1}, flags);
}

hmonitor monitor_from_rect(const rect& r, uint32_t flags) {
    std::lock_guard<std::mutex> lk(st().mutex);
    const auto& ms = st().model.monitors;
    // The monitor sharing the largest area with the rectangle...
    size_t best = SIZE_MAX;
    int64_t best_area = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
        rect x = intersect(ms[i].area, r);
        int64_t area = static_cast<int64_t>(x.width()) * x.height();
        // Strictly greater, so a tie goes to the earlier monitor. With two 1920-wide monitors side
        // by side, a rectangle from x = 1800 to 2100 and 100 high shares 12000 with the first and
        // 18000 with the second, which wins.
        if (area > best_area) {
            best_area = area;
            best = i;
        }
    }
    if (best != SIZE_MAX) return handle_of(best);
    if (flags == MONITOR_DEFAULTTONULL) return nullptr;
    if (flags == MONITOR_DEFAULTTOPRIMARY) return handle_of(0);
    // ...else the nearest one to its centre.
    point c{r.left + r.width() / 2, r.top + r.height() / 2};
    int64_t best_d = INT64_MAX;
    for (size_t i = 0; i < ms.size(); ++i) {
        int64_t d = distance2(ms[i].area, c);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return handle_of(best);
}

hmonitor monitor_from_window(hwnd window, uint32_t flags) {
    rect r;
    // For an unknown window the primary monitor also answers a request for the nearest, as there
    // is no position to measure from.
    if (!get_window_rect(window, r)) return flags == MONITOR_DEFAULTTONULL ? nullptr : handle_of(0);
    // An empty rectangle overlaps nothing, so it becomes one pixel at its top left corner.
    if (r.empty()) r = {r.left, r.top, r.left + 1, r.top + 1};
    return monitor_from_rect(r, flags);
}

bool get_monitor_info(hmonitor monitor, monitor_info& out) {
    std::lock_guard<std::mutex> lk(st().mutex);
    auto index = reinterpret_cast<std::uintptr_t>(monitor);
    const auto& ms = st().model.monitors;
    // Refuses null and handles past the end of the current list; `out` is then left untouched.
    if (index == 0 || index > ms.size()) return false;
    const monitor_desc& m = ms[index - 1];
    out.monitor = m.area;
    out.work = m.work;
    out.flags = index == 1 ? MONITORINFOF_PRIMARY : 0;
    out.device = m.name;
    return true;
}

uint32_t get_dpi_for_monitor(hmonitor monitor) {
    std::lock_guard<std::mutex> lk(st().mutex);
    auto index = reinterpret_cast<std::uintptr_t>(monitor);
    const auto& ms = st().model.monitors;
    // An unknown handle gets the 96 DPI default, with no sign of failure.
    if (index == 0 || index > ms.size()) return 96;
    return ms[index - 1].dpi;
}

int get_system_metrics(int index) {
    std::lock_guard<std::mutex> lk(st().mutex);
    const auto& ms = st().model.monitors;
    rect all;
    // The virtual screen is the box around all monitors, so its origin can be negative: adding a
    // monitor at -1280 to 0 beside one at 0 to 1920 gives left -1280 and width 3200.
    for (const auto& m : ms) all = unite(all, m.area);
    const rect& primary = ms.front().area;
    switch (index) {
    case SM_CXSCREEN: return primary.width();
    case SM_CYSCREEN: return primary.height();
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_XVIRTUALSCREEN: return all.left;
    case SM_YVIRTUALSCREEN: return all.top;
    case SM_CXVIRTUALSCREEN: return all.width();
    case SM_CYVIRTUALSCREEN: return all.height();
    case SM_CMONITORS: return static_cast<int>(ms.size());
    case SM_DIGITIZER: return st().model.digitizer;
    default: return 0;
    }
}

// Describes the primary monitor alone; both LOGPIXELS values are its single DPI, and an unknown
// index gives 0.
int get_device_caps(int index) {
    std::lock_guard<std::mutex> lk(st().mutex);
    const monitor_desc& m = st().model.monitors.front();
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return static_cast<int>(m.dpi);
    case HORZRES: return m.area.width();
    case VERTRES: return m.area.height();
    default: return 0;
    }
}

}  // namespace compat::win
