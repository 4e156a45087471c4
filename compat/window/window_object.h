// Binds a C++ object to a window (what a window kit's window class does): a
// class registered with window_object::procedure finds the object through the
// create parameter and the window's user data and hands it every message.
#pragma once

#include <string_view>

#include "compat/window/types.h"

namespace compat::win {

class window_object {
public:
    window_object() = default;
    // Destroys a window still open (on its owner thread) with the default
    // handling of its last messages; a class that must see its own WM_DESTROY
    // destroys its window in its own destructor.
    virtual ~window_object();
    window_object(const window_object&) = delete;
    window_object& operator=(const window_object&) = delete;

    hwnd handle() const { return handle_; }

    // Creates the window with this object bound to it; the class must use
    // `procedure`. Null on failure.
    hwnd create(uint32_t ex_style, std::string_view class_name, std::u16string_view title, uint32_t style,
                const rect& bounds, hwnd parent);

    // The window procedure of bound classes.
    static lresult procedure(hwnd window, uint32_t message, wparam wp, lparam lp);

protected:
    // True when the message was handled (`result` answered); otherwise it
    // gets the default handling.
    virtual bool on_message(uint32_t message, wparam wp, lparam lp, lresult& result) = 0;
    // After the last message (WM_NCDESTROY); the handle is already cleared.
    virtual void on_final_message() {}

private:
    hwnd handle_ = nullptr;
};

}  // namespace compat::win
