/*
 * Registers the host's window classes and moves a window with the pointer by keeping a fixed gap
 * between the cursor and the window's corner.
 */
#include "as/vantor/app/host_window_kit.h"

#include <mutex>

#include "compat/window/messages.h"
#include "compat/window/window_object.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

using namespace compat::win;

void register_host_window_class(const char* name) {
    static std::mutex mutex;
    // Held over both lookup and registration, so two callers cannot both find the name missing.
    std::lock_guard<std::mutex> lk(mutex);
    window_class existing;
    if (get_class_info(name, existing)) return;
    window_class cls;
    cls.name = name;
    cls.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    cls.proc = &window_object::procedure;
    cls.background = COLOR_WINDOW + 1;
    register_class(cls);
}

namespace {

point cursor_on_screen(hwnd window, lparam client_point) {
    point cursor{get_x_lparam(client_point), get_y_lparam(client_point)};
    client_to_screen(window, cursor);
    return cursor;
}

}  // namespace

void window_drag::begin(hwnd window, lparam client_point) {
    point cursor = cursor_on_screen(window, client_point);
    rect me;
    get_window_rect(window, me);
    offset_ = {cursor.x - me.left, cursor.y - me.top};
    window_ = window;
}

void window_drag::move(hwnd window, lparam client_point) {
    // A zero offset stands for no drag, which is the state end() leaves.
    if (offset_ == point{0, 0}) return;
    point cursor = cursor_on_screen(window, client_point);
    // A window at (100, 200) pressed at screen point (130, 250) holds the offset (30, 50); a
    // cursor at (140, 255) then puts it at (110, 205).
    set_window_pos(window, nullptr, cursor.x - offset_.x, cursor.y - offset_.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void window_drag::end() {
    offset_ = {};
    window_ = nullptr;
}
