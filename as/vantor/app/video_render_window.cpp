/*
 * Turns window messages into calls on the sink, which may be null: the messages are then still
 * answered, but nothing is forwarded. Icons are loaded while the window is being created, and only
 * for one that is not a child.
 */
#include "as/vantor/app/video_render_window.h"

#include "as/vantor/app/host_window_kit.h"
#include "as/vantor/app/ui_resources.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

using namespace compat::win;

// The header spells the style in numbers; this stops the build if they ever differ from the named
// flags.
static_assert(video_render_window::default_style == (WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN));

void set_app_icons(hwnd window, std::shared_ptr<surface>& big, std::shared_ptr<surface>& small) {
    ui_resources* resources = ui_resources::instance();
    big = resources->load_app_icon(get_system_metrics(SM_CXICON), get_system_metrics(SM_CYICON));
    small = resources->load_app_icon(get_system_metrics(SM_CXSMICON), get_system_metrics(SM_CYSMICON));
    // The message carries a bare pointer, so the caller's shared pointers must outlive the
    // window's use of the icon.
    if (big) send_message(window, WM_SETICON, ICON_BIG, reinterpret_cast<lparam>(big.get()));
    if (small) send_message(window, WM_SETICON, ICON_SMALL, reinterpret_cast<lparam>(small.get()));
}

video_render_window::~video_render_window() {
    // As in Win32, a window is destroyed by the thread that made it, hence the comparison.
    if (handle() && get_window_thread_id(handle()) == current_thread_id()) destroy_window(handle());
}

hwnd video_render_window::create(hwnd parent, const rect& bounds, std::u16string_view title, uint32_t style,
                                 uint32_t ex_style) {
    register_host_window_class(class_name);
    return window_object::create(ex_style, class_name, title, style ? style : default_style, bounds, parent);
}

bool video_render_window::on_message(uint32_t message, wparam wp, lparam lp, lresult& result) {
    result = 0;
    switch (message) {
    case WM_CREATE: {
        auto* cs = reinterpret_cast<const create_struct*>(lp);
        if (cs && !(cs->style & WS_CHILD)) set_app_icons(handle(), icon_big_, icon_small_);
        return false;
    }
    case WM_SIZE:
        // Width is in the low word, height in the high one: 0x02D00500 gives 1280 x 720.
        if (sink_) sink_->on_size(loword(static_cast<std::uintptr_t>(lp)),
                                  hiword(static_cast<std::uintptr_t>(lp)));
        return true;
    case WM_DESTROY: return true;
    case WM_PAINT: {
        // Made even without a sink, since Win32 repeats WM_PAINT until the window has been
        // painted.
        paint_session ps(handle());
        if (sink_) sink_->on_paint(ps.ok() ? &ps.context() : nullptr);
        return true;
    }
    // Non-zero says the background is done, so no fill flickers between pictures.
    case WM_ERASEBKGND: result = 1; return true;
    case WM_DISPLAYCHANGE:
        if (sink_) sink_->on_display_change(wp, lp);
        return true;
    case WM_NCHITTEST: result = HTTRANSPARENT; return true;
    default: return false;
    }
}
