// The sink that receives every frame a render draws, and the render's start,
// stop and move notifications (the sharing data handler implements it).
#pragma once

namespace Orrery {
class IContainer;
}

class video_render_content_sink {
public:
    virtual void on_render_started() = 0;
    virtual void on_render_stopped() = 0;
    virtual void on_window_moved() = 0;
    virtual void set_content(Orrery::IContainer* frame) = 0;

protected:
    ~video_render_content_sink() = default;
};
