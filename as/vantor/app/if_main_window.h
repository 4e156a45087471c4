// The main window as the host object, the main thread and the IPC thread see
// it. Operations run on the caller's thread; the ones that touch the window
// send or post to the main thread.
#pragma once

#include <cstdint>

#include "as/vantor/app/share_rect.h"
#include "as/vantor/app/vn_video_window_placement.h"
#include "compat/window/types.h"

namespace Orrery {
class IVideoInput;
}
class video_render_content_sink;

// Keys of if_main_window::set_option.
inline constexpr int window_option_ui_mode = 53;  // ui_mode_desktop or ui_mode_room
inline constexpr int window_option_unused = 54;   // accepted and ignored

// The information text under the picture: three optional UTF-8 lines.
struct main_window_info_text {
    const char* line_a = nullptr;
    const char* line_b = nullptr;
    const char* line_c = nullptr;
};

class if_main_window_base {
public:
    // The main render's video input (not retained).
    virtual Orrery::IVideoInput* get_video_input() = 0;
    // The process-wide sink that receives every rendered frame; null clears it.
    virtual void set_content_sink(video_render_content_sink* sink) = 0;
    virtual bool activate(bool on, int kind) = 0;
    virtual bool is_active(int kind) = 0;
    virtual compat::win::hwnd get_hwnd() = 0;
    // which 2: the main window, which 1: the instruction window.
    virtual bool show(int which, bool on) = 0;
    virtual bool is_visible() = 0;
    virtual bool is_window() = 0;

    // Video windows, forwarded to the video-window controller; id 0 means all.
    virtual bool destroy_video_window(int32_t id) = 0;
    virtual bool attach_video_window(int32_t id, bool on) = 0;
    virtual bool show_video_window(int32_t id, bool on) = 0;
    virtual Orrery::IVideoInput* get_video_window_input(int32_t id) = 0;
    // The new window's id, 0 on failure.
    virtual int32_t create_video_window(const vn_video_window_placement& placement) = 0;
    virtual bool move_video_window(int32_t id, const vn_video_window_placement& placement) = 0;

protected:
    ~if_main_window_base() = default;
};

class if_main_window : public if_main_window_base {
public:
    // Creates the window on the calling (main) thread; null on failure.
    virtual compat::win::hwnd create() = 0;
    // Applies the user-interface mode on the main thread and waits for it.
    virtual bool apply_ui_mode() = 0;
    // Ignored for null text or a length of 16 or more.
    virtual void set_password(const char* text, uint32_t length) = 0;
    virtual bool show_password(bool show) = 0;
    virtual bool hide_password() = 0;
    virtual void set_receiver_name(const char16_t* text, uint32_t length) = 0;
    virtual void set_network_name(const char* text, uint32_t length) = 0;
    // Appends " - " and the device's name once; length 0 restores the default title.
    virtual void set_title(const char16_t* text, uint32_t length) = 0;
    virtual void set_info_text(const main_window_info_text* text) = 0;
    // Type 1 error, 2 warning, 3 information.
    virtual int show_message(const char16_t* text, int type) = 0;
    virtual bool layout_instruction() = 0;
    virtual bool set_share_rect(const share_rect* rect) = 0;
    // window_option_ui_mode sets the user-interface mode; other keys are accepted and ignored.
    virtual bool set_option(int key, int value) = 0;
    virtual void reset_frame_size(int ignored_a = 0, int ignored_b = 0) = 0;
    virtual ~if_main_window() = default;
};

// The process's one main window, made on first use.
if_main_window* get_main_window();

// Set at start-up: false when the host was started without arguments (standalone).
void set_client_mode(bool on);
bool client_mode();
