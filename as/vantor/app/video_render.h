// The end of the media graph in a host window: a video input that hands every
// frame first to the content sink (which copies it to the meeting client) and
// then to an inner window renderer, which draws it.
//
// Threads: Receive runs on the media graph's delivering thread and writes the
// content sink's record there; the window draw runs on the render's own
// drawing thread (video_draw_thread), which draws only the newest frame, so
// the delivering thread never waits for a draw. on_paint, on_size,
// on_display_change, attach_window and detach_window run on the window's
// thread; clear_picture and start/stop on the host's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "as/vantor/app/orrery_video_render.h"
#include "as/vantor/app/video_draw_thread.h"
#include "as/vantor/app/video_render_content_sink.h"
#include "compat/window/dc.h"
#include "compat/window/types.h"

// Told the size of a new frame; may change both values.
class video_render_sink {
public:
    virtual void on_frame_size(uint32_t& width, uint32_t& height) = 0;

protected:
    ~video_render_sink() = default;
};

// What a render window forwards.
class video_render_window_sink {
public:
    virtual bool on_paint(compat::win::dc* context) = 0;
    virtual void on_size(int32_t width, int32_t height) = 0;
    virtual void on_display_change(compat::win::wparam wp, compat::win::lparam lp) = 0;

protected:
    ~video_render_window_sink() = default;
};

// The process-wide content sink every render hands its frames to (null: none).
void set_video_render_content_sink(video_render_content_sink* sink);
video_render_content_sink* get_video_render_content_sink();

// Set while the main render runs (main_video_render::start / stop).
bool rendering_active();

class video_render : public Orrery::IVideoInput, public Orrery::IVideoInputQuery, public video_render_window_sink {
public:
    // `observer` (not owned) is told the size of every new frame.
    explicit video_render(video_render_sink* observer = nullptr) : observer_(observer) {}
    virtual ~video_render();
    video_render(const video_render&) = delete;
    video_render& operator=(const video_render&) = delete;

    // Not reference-counted: the owner deletes it. No reference is added.
    Orrery::ErrorCode QueryInterface(const Orrery::IID& iid, void** out) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    // A frame goes to the content sink, then to the drawing thread when a
    // renderer is attached; 0 (the draw's result is the drawing thread's).
    // A null frame goes to the renderer here: its result, 0 without one.
    Orrery::ErrorCode Receive(Orrery::IContainer* frame) override;
    // No limit (0xFFFFFFFF each) unless the renderer tells its limits (0 read
    // as none). Always 0.
    Orrery::ErrorCode QueryLimits(uint32_t limits[2]) override;

    // Makes the inner renderer for `window`: black background, display mode 1.
    // True when the renderer's window interface was obtained.
    bool attach_window(compat::win::hwnd window);
    // Drops the frame waiting to be drawn, waits for a draw in progress, then
    // releases the window interface and the renderer.
    bool detach_window();

    // video_render_window_sink
    bool on_paint(compat::win::dc* context) override;
    void on_size(int32_t width, int32_t height) override;
    void on_display_change(compat::win::wparam wp, compat::win::lparam lp) override;

    Orrery::IVideoInput* video_input() { return this; }
    // Clear, then repaint the inner renderer's picture (a frame still waiting
    // to be drawn is dropped first); false without one.
    bool clear_picture();
    // Returns once the frames received so far are drawn or replaced.
    void wait_drawn() { drawer_.wait_idle(); }
    bool has_renderer() const;
    // The size of the last frame noted while rendering (0 x 0 at first).
    void last_frame_size(uint32_t& width, uint32_t& height) const;
    void reset_frame_size();

private:
    // A referenced renderer and window interface, or nulls.
    struct held {
        Orrery::IVideoRenderer* renderer = nullptr;
        Orrery::IVideoRendererWin* window = nullptr;
    };
    held hold() const;
    static void drop(held& h);
    void note_frame_size(Orrery::IContainer* frame, const void* renderer);
    // On the drawing thread: the frame to the renderer attached now, if any.
    void draw(Orrery::IContainer* frame);

    video_render_sink* observer_;
    mutable std::mutex renderer_mutex_;  // guards the two pointers below
    Orrery::IVideoRenderer* renderer_ = nullptr;
    Orrery::IVideoRendererWin* renderer_win_ = nullptr;
    // Written by the delivering thread, cleared by the host's threads.
    std::atomic<uint64_t> last_size_{0};  // width << 32 | height
    video_draw_thread drawer_{[this](Orrery::IContainer* frame) { draw(frame); }};  // last: stopped first
};

// The main window's render: also tells the content sink when it starts,
// stops and when the window moves.
class main_video_render final : public video_render {
public:
    using video_render::video_render;
    void start();
    void stop();
    void window_moved();
};
