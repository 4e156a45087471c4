// Window classes and windows: creation and destruction, window procedures,
// window data, texts, properties and the parent/owner relations.
//
// A window belongs to the thread that created it: its procedure runs only
// there (other threads reach it through send_message and post_message).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compat/window/types.h"

namespace compat::win {

struct window_class {
    std::string name;  // matched without regard to case
    uint32_t style = 0;  // CS_*
    wndproc proc = nullptr;
    int background = 0;  // system colour index + 1 (COLOR_WINDOW + 1 paints white), 0 none
    hcursor cursor = nullptr;  // shown over the client area by WM_SETCURSOR's default handling
};

bool register_class(const window_class& cls);
// Fails while windows of the class exist.
bool unregister_class(std::string_view name);
bool get_class_info(std::string_view name, window_class& out);

// What WM_NCCREATE and WM_CREATE carry in lparam (a pointer to it).
struct create_struct {
    void* create_param = nullptr;
    hwnd parent = nullptr;
    int32_t cy = 0;
    int32_t cx = 0;
    int32_t y = 0;
    int32_t x = 0;
    uint32_t style = 0;
    const char16_t* name = nullptr;
    const char* class_name = nullptr;
    uint32_t ex_style = 0;
};

// The "use a default" value of create_window's position and size.
inline constexpr int32_t CW_USEDEFAULT = static_cast<int32_t>(0x80000000u);

// Creates a window on the calling thread. With WS_CHILD `parent` is the parent
// and (x, y) are in its client coordinates; otherwise `parent` is the owner
// and (x, y) are screen coordinates. Null when the class is unknown or the
// procedure refuses WM_NCCREATE (0) or WM_CREATE (-1).
hwnd create_window(uint32_t ex_style, std::string_view class_name, std::u16string_view title, uint32_t style,
                   int32_t x, int32_t y, int32_t width, int32_t height, hwnd parent, void* create_param);
// Destroys a window of the calling thread with its owned windows and children
// (WM_DESTROY, then WM_NCDESTROY). False on another thread's window.
bool destroy_window(hwnd window);

bool is_window(hwnd window);
uint32_t get_window_thread_id(hwnd window);
// Children: the parent; popups: the owner.
hwnd get_parent(hwnd window);
hwnd get_window_owner(hwnd window);
bool is_child(hwnd parent, hwnd window);
std::vector<hwnd> get_children(hwnd window);  // front first
std::vector<hwnd> top_level_windows();          // front first
// The first top-level window with this class (any when empty) and title (any when null).
hwnd find_window(std::string_view class_name, const std::u16string* title);
std::string get_class_name(hwnd window);

// GWL_STYLE, GWL_EXSTYLE, GWLP_USERDATA, GWLP_ID, GWLP_WNDPROC (a wndproc as an integer).
std::intptr_t get_window_long(hwnd window, int index);
// Answers the previous value.
std::intptr_t set_window_long(hwnd window, int index, std::intptr_t value);

// GCLP_HCURSOR of the window's class.
std::intptr_t get_class_long_ptr(hwnd window, int index);
// Answers the previous value; 0 for an unknown index.
std::intptr_t set_class_long_ptr(hwnd window, int index, std::intptr_t value);

bool set_window_text(hwnd window, std::u16string_view text);
std::u16string get_window_text(hwnd window);

// Window properties: named integer values of a window, visible to other
// programs through the display server where there is one.
bool set_prop(hwnd window, std::string_view name, std::intptr_t value);
// 0 when absent.
std::intptr_t get_prop(hwnd window, std::string_view name);
// Answers the value removed (0 when absent).
std::intptr_t remove_prop(hwnd window, std::string_view name);

// Calls the window's procedure on the calling thread (no thread check).
lresult call_window_proc(hwnd window, uint32_t message, wparam wp, lparam lp);
// The default handling of a message.
lresult def_window_proc(hwnd window, uint32_t message, wparam wp, lparam lp);

}  // namespace compat::win
