/*
 * Routes a window's messages to the C++ object bound to it. The binding has two ends, the object's
 * handle_ and the window's GWLP_USERDATA, both set at WM_NCCREATE before on_message sees that
 * message.
 */
#include "compat/window/window_object.h"

#include "compat/window/messages.h"
#include "compat/window/window_registry.h"

namespace compat::win {

window_object::~window_object() {
    if (!handle_ || !is_window(handle_)) return;
    // The derived object is gone: the window's last messages get the default
    // handling. A window of another thread is only unbound.
    set_window_long(handle_, GWLP_USERDATA, 0);
    destroy_window(handle_);
}

hwnd window_object::create(uint32_t ex_style, std::string_view class_name, std::u16string_view title,
                           uint32_t style, const rect& bounds, hwnd parent) {
    if (handle_) return nullptr;
    return create_window(ex_style, class_name, title, style, bounds.left, bounds.top, bounds.width(),
                         bounds.height(), parent, this);
}

lresult window_object::procedure(hwnd window, uint32_t message, wparam wp, lparam lp) {
    auto* self = reinterpret_cast<window_object*>(get_window_long(window, GWLP_USERDATA));
    if (!self && message == WM_NCCREATE) {
        self = static_cast<window_object*>(reinterpret_cast<create_struct*>(lp)->create_param);
        if (!self) return 0;
        self->handle_ = window;
        set_window_long(window, GWLP_USERDATA, reinterpret_cast<std::intptr_t>(self));
    }
    // Reached by messages that come before WM_NCCREATE, and by those sent after the destructor has
    // cleared the user data.
    if (!self) return def_window_proc(window, message, wp, lp);
    lresult result = 0;
    if (!self->on_message(message, wp, lp, result)) result = def_window_proc(window, message, wp, lp);
    // Unbinding waits until the message is handled, so on_message can still use handle(). Nothing
    // touches `self` after on_final_message.
    if (message == WM_NCDESTROY) {
        set_window_long(window, GWLP_USERDATA, 0);
        self->handle_ = nullptr;
        self->on_final_message();
    }
    return result;
}

}  // namespace compat::win
