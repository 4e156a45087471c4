// The window a render's inner renderer draws in: a child of the main window
// or a video window's popup. It forwards paint, size and display changes to
// its sink and lets mouse input fall through to the window below.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "as/vantor/app/video_render.h"
#include "compat/window/surface.h"
#include "compat/window/window_object.h"

class video_render_window final : public compat::win::window_object {
public:
    static constexpr const char* class_name = "VantorRenderWindow";
    static constexpr uint32_t default_style = 0x40000000u | 0x10000000u | 0x04000000u | 0x02000000u;

    explicit video_render_window(video_render_window_sink* sink = nullptr) : sink_(sink) {}
    ~video_render_window() override;

    // A style of 0 takes WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN.
    compat::win::hwnd create(compat::win::hwnd parent, const compat::win::rect& bounds, std::u16string_view title,
                             uint32_t style = 0, uint32_t ex_style = 0);
    void set_sink(video_render_window_sink* sink) { sink_ = sink; }

protected:
    bool on_message(uint32_t message, compat::win::wparam wp, compat::win::lparam lp,
                    compat::win::lresult& result) override;

private:
    video_render_window_sink* sink_;
    std::shared_ptr<compat::win::surface> icon_big_;
    std::shared_ptr<compat::win::surface> icon_small_;
};

// Sets the application icon (big and small, each when it loaded) on a window;
// the surfaces are kept alive in `big` and `small`.
void set_app_icons(compat::win::hwnd window, std::shared_ptr<compat::win::surface>& big,
                   std::shared_ptr<compat::win::surface>& small);
