// The parts of the main window that do not need the window itself: the main
// render, the activation counter and the video-window controller.
#pragma once

#include <memory>

#include "as/vantor/app/if_main_window.h"
#include "as/vantor/app/main_window_layout.h"
#include "as/vantor/app/video_render.h"
#include "as/vantor/app/vn_video_window_controller.h"

// Implements the window-free half of the main window by forwarding. Picture input comes from the
// main render, calls about numbered video windows go to the controller, and activation goes
// through a counter whose callbacks reset the frame size and start, stop or clear the render. The
// window class derives through if_main_window_impl, which hands itself to the render as size
// observer and passes frame sizes on to that class's fit_frame.
class if_main_window_impl_base : public if_main_window {
public:
    Orrery::IVideoInput* get_video_input() override { return render_.video_input(); }
    void set_content_sink(video_render_content_sink* sink) override { set_video_render_content_sink(sink); }
    bool activate(bool on, int kind) override { return activation_.activate(on, kind); }
    bool is_active(int kind) override { return activation_.is_active(kind); }

    bool destroy_video_window(int32_t id) override { return controller_->destroy_window(id); }
    bool attach_video_window(int32_t id, bool on) override { return controller_->attach_window(id, on); }
    bool show_video_window(int32_t id, bool on) override { return controller_->show_window(id, on); }
    Orrery::IVideoInput* get_video_window_input(int32_t id) override { return controller_->get_video_input(id); }
    int32_t create_video_window(const vn_video_window_placement& p) override { return controller_->create_window(p); }
    bool move_video_window(int32_t id, const vn_video_window_placement& p) override {
        return controller_->move_window(id, p);
    }

    main_video_render& render() { return render_; }
    vn_video_window_controller_win& video_windows() { return *controller_; }
    int32_t activation_count() const { return activation_.count(); }

protected:
    // When called from if_main_window_impl, size_observer points to a base that is constructed
    // after this one, so the render may keep the pointer here but must not call through it.
    explicit if_main_window_impl_base(video_render_sink* size_observer)
        : render_(size_observer),
          activation_({[this] { reset_frame_size(); }, [this] { render_.start(); }, [this] { render_.stop(); },
                       [this] { render_.clear_picture(); }}),
          controller_(std::make_unique<vn_video_window_controller_win>()) {}

    // Declared ahead of activation_, whose callbacks use it, so it is built before the counter and
    // destroyed after it.
    main_video_render render_;
    activation_counter activation_;
    std::unique_ptr<vn_video_window_controller_win> controller_;
};

// Binds the main render's size observer to the window class T (its fit_frame).
template <class T>
class if_main_window_impl : public if_main_window_impl_base, public video_render_sink {
public:
    // The cast holds only if T derives from if_main_window_impl<T>; the references let fit_frame
    // change the size.
    void on_frame_size(uint32_t& width, uint32_t& height) override { static_cast<T*>(this)->fit_frame(width, height); }

protected:
    if_main_window_impl() : if_main_window_impl_base(static_cast<video_render_sink*>(this)) {}
};
