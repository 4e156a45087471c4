/*
 * Wraps a native popup and a render that draws into it, and hands the render's video input to the
 * player through an installed callback. Creation comes first, then the render, since the render
 * attaches to the handle that exists at that moment; only then can the input be offered as an
 * output. Teardown runs the other way: withdraw the input, release the render, destroy the window.
 * The owner's class and title and the player callback are process-wide state shared by every
 * window here.
 */
#include "as/vantor/app/vn_video_window.h"

#include <atomic>
#include <mutex>

#include "compat/window/messages.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

using namespace compat::win;

namespace {

// Stays null until a setter is installed, so each use has to test the pointer it loaded.
std::atomic<vn_player_option_setter> g_player_option{nullptr};

struct owner_lookup {
    std::mutex mutex;
    std::string class_name;
    std::u16string title;
};

owner_lookup& owner_config() {
    static owner_lookup config;
    return config;
}

// The owner is looked up afresh for each new window, so a changed class or title affects only
// windows created later.
hwnd find_owner() {
    owner_lookup& config = owner_config();
    std::lock_guard<std::mutex> lk(config.mutex);
    if (config.class_name.empty()) return nullptr;
    return find_window(config.class_name, &config.title);
}

}  // namespace

void set_vn_player_option_setter(vn_player_option_setter setter) {
    g_player_option.store(setter, std::memory_order_release);
}

// False means either that no setter is installed or that the setter refused; callers can't tell
// which.
bool vn_set_player_option(int option, void* value) {
    vn_player_option_setter setter = g_player_option.load(std::memory_order_acquire);
    return setter && setter(option, value);
}

void set_video_window_owner(const std::string& class_name, const std::u16string& title) {
    owner_lookup& config = owner_config();
    std::lock_guard<std::mutex> lk(config.mutex);
    config.class_name = class_name;
    config.title = title;
}

vn_video_window_base::~vn_video_window_base() {
    render_.reset();  // detached before its window goes
    window_.reset();
}

bool vn_video_window_base::move(const vn_video_window_placement& p) {
    hwnd window = get_hwnd();
    return window && move_window(window, p.x, p.y, p.width, p.height, true);
}

// Repeated calls keep the existing render and return its input again; nothing is attached a second
// time.
Orrery::IVideoInput* vn_video_window_base::create_render() {
    if (!render_) {
        render_ = std::make_unique<video_render>(nullptr);
        render_->attach_window(get_hwnd());
    }
    return render_->video_input();
}

bool vn_video_window_base::release_render() {
    if (render_) render_->detach_window();
    render_.reset();
    return true;
}

Orrery::IVideoInput* vn_video_window_base::get_video_input() { return render_ ? render_->video_input() : nullptr; }

// The option lives on this stack frame, so the pointer is good only during the call. The flag
// records what was asked, while the return value carries the player's answer.
bool vn_video_window_base::attach(bool on) {
    if (!render_) return false;
    vn_video_output_option option{1, 0, render_->video_input()};
    bool taken = vn_set_player_option(on ? vn_player_option_add_output : vn_player_option_remove_output, &option);
    attached_.store(on, std::memory_order_release);
    return taken;
}

void vn_video_window_base::set_topmost(bool on) {
    if (hwnd window = get_hwnd())
        set_window_pos(window, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                       SWP_ASYNCWINDOWPOS | SWP_NOMOVE | SWP_NOSIZE);
}

bool vn_video_window_base::show(bool on) {
    hwnd window = get_hwnd();
    if (!window) return false;
    if (!on) {
        show_window(window, SW_HIDE);
    } else {
        show_window(window, SW_SHOW);
        set_foreground_window(window);
    }
    return true;
}

bool vn_video_window_base::destroy_window() {
    hwnd window = get_hwnd();
    // Qualified because the member function of the same name hides the window layer's one.
    if (window) compat::win::destroy_window(window);
    return true;
}

// Checks the stored handle against the window layer, so a window already destroyed reads as null
// and the operations above do nothing to it.
hwnd vn_video_window_base::get_hwnd() {
    hwnd window = window_ ? window_->handle() : nullptr;
    return window && is_window(window) ? window : nullptr;
}

bool vn_video_window::create_window(const vn_video_window_placement& p, bool topmost) {
    window_ = std::make_unique<video_render_window>(this);
    // Placed as the window layer places any window: within its coordinate limits.
    window_->create(find_owner(), window_box(p.x, p.y, p.width, p.height), u"aux air render", WS_POPUP,
                    topmost ? WS_EX_TOPMOST : 0);
    return true;
}

// Paint and size messages can come before the render exists or after its release; they are then
// left unhandled.
bool vn_video_window::on_paint(dc* context) { return render_ && render_->on_paint(context); }

void vn_video_window::on_size(int32_t width, int32_t height) {
    if (render_) render_->on_size(width, height);
}
