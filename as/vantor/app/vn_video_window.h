// A video window: a popup that shows the mirrored screen beside the main
// window, with a render of its own that the AirPlay player can add as a
// further video output. Lives on the video-window controller thread; only
// is_attached() may be asked from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "as/vantor/app/video_render.h"
#include "as/vantor/app/video_render_window.h"
#include "as/vantor/app/vn_video_window_placement.h"
#include "compat/window/types.h"

class if_video_window {
public:
    virtual ~if_video_window() = default;
    virtual bool create_window(const vn_video_window_placement& placement, bool topmost) = 0;
    virtual bool move(const vn_video_window_placement& placement) = 0;
    virtual Orrery::IVideoInput* create_render() = 0;
    virtual bool release_render() = 0;
    virtual Orrery::IVideoInput* get_video_input() = 0;
    virtual bool attach(bool on) = 0;
    virtual bool is_attached() = 0;
    virtual void set_topmost(bool on) = 0;
    virtual bool show(bool on) = 0;
    virtual bool destroy_window() = 0;
    virtual compat::win::hwnd get_hwnd() = 0;
};

// The value of the player's options 6 (add a video output) and 7 (remove it).
struct vn_video_output_option {
    int32_t kind = 1;
    int32_t flag = 0;
    Orrery::IVideoInput* input = nullptr;
};
inline constexpr int vn_player_option_add_output = 6;
inline constexpr int vn_player_option_remove_output = 7;

// How video windows reach the AirPlay player's options (true when a player
// took it). The AirPlay receiver installs it; without one nothing is taken.
using vn_player_option_setter = bool (*)(int option, void* value);
void set_vn_player_option_setter(vn_player_option_setter setter);
bool vn_set_player_option(int option, void* value);

// The meeting client's main window that owns the video windows: the
// top-level window of this class and title (deployment configuration; empty:
// no owner).
void set_video_window_owner(const std::string& class_name, const std::u16string& title);

class vn_video_window_base : public if_video_window {
public:
    ~vn_video_window_base() override;

    bool move(const vn_video_window_placement& placement) override;
    Orrery::IVideoInput* create_render() override;
    bool release_render() override;
    Orrery::IVideoInput* get_video_input() override;
    bool attach(bool on) override;
    bool is_attached() override { return attached_.load(std::memory_order_acquire); }
    void set_topmost(bool on) override;
    bool show(bool on) override;
    bool destroy_window() override;
    compat::win::hwnd get_hwnd() override;

protected:
    std::unique_ptr<video_render_window> window_;
    std::unique_ptr<video_render> render_;
    std::atomic<bool> attached_{false};
};

class vn_video_window final : public vn_video_window_base, public video_render_window_sink {
public:
    bool create_window(const vn_video_window_placement& placement, bool topmost) override;

    // video_render_window_sink: paint and size go to the render.
    bool on_paint(compat::win::dc* context) override;
    void on_size(int32_t width, int32_t height) override;
    void on_display_change(compat::win::wparam, compat::win::lparam) override {}
};
