/*
 * Ends the media graph in a window: a received frame has its size noted, goes to the process-wide
 * content sink and is then posted to the drawing thread, whose callback passes it to the renderer
 * attached at that moment. Calls into the attached renderer use a counted copy of the two
 * interface pointers, taken under a short lock, so a detach on the window's thread cannot free
 * them in mid-call. The renderer factory, the content sink and the rendering flag are atomics
 * shared by the renders of the process.
 */
#include "as/vantor/app/video_render.h"

#include "as/vantor/app/kqr_logger.h"
#include "orrery/orrery/source/asview/as_view.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/render/memory_wall_renderer.h"
#include "orrery/orrery/source/render/presenter_video_renderer.h"
#include "orrery/orrery/source/render/video_renderer.h"
#include "orrery/orrery/source/render/wall_renderer.h"

using namespace Orrery;

namespace {

std::atomic<window_renderer_factory> g_factory{nullptr};
std::atomic<video_render_content_sink*> g_content_sink{nullptr};
std::atomic<bool> g_rendering_active{false};

// One 64-bit value lets a single atomic hold both sides, so a reader never pairs the width of one
// frame with the height of another. 1280 x 720 becomes 0x00000500000002D0.
constexpr uint64_t pack(uint32_t width, uint32_t height) { return (static_cast<uint64_t>(width) << 32) | height; }

}  // namespace

void set_window_renderer_factory(window_renderer_factory factory) {
    g_factory.store(factory, std::memory_order_release);
}

ErrorCode create_window_renderer(compat::win::hwnd window, IVideoRenderer** out) {
    window_renderer_factory factory = g_factory.load(std::memory_order_acquire);
    if (!out) return err::invalid_argument;
    *out = nullptr;
    // A factory that was set replaces the whole path below, including the element registration.
    if (factory) return factory(window, out);
    // Runs once, on the first call that gets here, even with several threads calling. A failed
    // Init is remembered too: later calls answer not_initialised without trying again.
    static const bool graph_ready = [] {
        RegisterVideoRendererElement();
        RegisterWallRendererElement();
        RegisterMemoryWallRendererElement();
        RegisterASViewElement();
        return CContent::Instance(0)->Init() == err::ok;  // kept for the process's life
    }();
    if (!graph_ready) return err::not_initialised;
    // The render setting "presenter" draws the window through a per-window
    // presenter; when none can be made, the render contexts draw it.
    if (const int32_t choice = PresenterChoice(); choice != presenterchoice::none)
        if (CreatePresenterVideoRenderer(window, choice, out) >= 0) return err::ok;
    return CContent::Instance(0)->CreateVideoRenderer(window, out);
}

void set_video_render_content_sink(video_render_content_sink* sink) {
    g_content_sink.store(sink, std::memory_order_release);
}

video_render_content_sink* get_video_render_content_sink() { return g_content_sink.load(std::memory_order_acquire); }

bool rendering_active() { return g_rendering_active.load(std::memory_order_acquire); }

video_render::~video_render() { detach_window(); }

ErrorCode video_render::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::invalid_argument;
    // The casts matter: the two interfaces are separate bases at different addresses, so a bare
    // `this` would hand out the wrong pointer for one of them.
    if (iid == IID_IVideoInput || iid == IID_IKplUnknown) {
        *out = static_cast<IVideoInput*>(this);
    } else if (iid == IID_IVideoInputQuery) {
        *out = static_cast<IVideoInputQuery*>(this);
    } else {
        *out = nullptr;
        return err::no_interface;
    }
    return err::ok;
}

// The references are added under the lock; otherwise a detach could release the renderer between
// the copy and AddRef. Each result must go to drop() once.
video_render::held video_render::hold() const {
    std::lock_guard<std::mutex> lk(renderer_mutex_);
    held h{renderer_, renderer_win_};
    if (h.renderer) h.renderer->AddRef();
    if (h.window) h.window->AddRef();
    return h;
}

void video_render::drop(held& h) {
    if (h.window) h.window->Release();
    if (h.renderer) h.renderer->Release();
    h = {};
}

void video_render::note_frame_size(IContainer* frame, const void* renderer) {
    // The valid rectangle's size, or the frame's when it has none.
    OrreryRect valid = GetFrameRect(frame);
    // One empty side is enough to take both from the frame size, so the two never come from
    // different sources.
    if (valid.width <= 0 || valid.height <= 0) {
        const OrrerySize size = GetFrameSize(frame);
        valid.width = size.width;
        valid.height = size.height;
    }
    const uint32_t width = static_cast<uint32_t>(valid.width), height = static_cast<uint32_t>(valid.height);
    // Compared with the frame's own size, so that a size the observer adjusts
    // is reported once and not again with every frame.
    const uint64_t size = pack(width, height);
    // While rendering is off the size is not stored either, so the first frame after the start is
    // still reported. A frame of unchanged size stops here.
    if (size == last_size_.load(std::memory_order_acquire) || !rendering_active()) return;
    last_size_.store(size, std::memory_order_release);
    uint32_t shown_width = width, shown_height = height;
    if (observer_) observer_->on_frame_size(shown_width, shown_height);
    kqr_logger::write_fmt("window_render", "video_render::ReceiveVideoFrame", 3,
                          "receive video frame: %d, %d, %d, %d, %p", static_cast<int>(width), static_cast<int>(height),
                          static_cast<int>(shown_width), static_cast<int>(shown_height), renderer);
}

ErrorCode video_render::Receive(IContainer* frame) {
    held h = hold();
    ErrorCode result = err::ok;
    if (!frame) {
        if (h.renderer) result = h.renderer->Receive(nullptr);
        drop(h);
        return result;
    }
    note_frame_size(frame, h.renderer);
    if (video_render_content_sink* sink = get_video_render_content_sink()) sink->set_content(frame);
    // The window draws on its own thread; without that thread, here.
    if (h.renderer && !drawer_.post(frame)) result = h.renderer->Receive(frame);
    drop(h);
    return result;
}

void video_render::draw(IContainer* frame) {
    held h = hold();
    if (h.renderer) h.renderer->Receive(frame);
    drop(h);
}

ErrorCode video_render::QueryLimits(uint32_t limits[2]) {
    // Set first, so the paths that get no answer from the renderer still leave both values valid.
    // A renderer's answer of {1920, 0} becomes {1920, kNoLimit}.
    limits[0] = limits[1] = kNoLimit;
    held h = hold();
    // Nothing to drop here: a window interface is only ever stored together with its renderer.
    if (!h.renderer) return err::ok;
    com_ptr<IVideoInputQuery> query;
    if (h.renderer->QueryInterface(IID_IVideoInputQuery, query.put_void()) >= 0 && query) {
        uint32_t answer[2] = {0, 0};
        if (query->QueryLimits(answer) >= 0) {
            limits[0] = answer[0] == 0 ? kNoLimit : answer[0];
            limits[1] = answer[1] == 0 ? kNoLimit : answer[1];
        }
    }
    drop(h);
    return err::ok;
}

bool video_render::attach_window(compat::win::hwnd window) {
    if (!window) return false;
    // The old renderer goes first, so a failure below leaves the render with none.
    detach_window();
    IVideoRenderer* renderer = nullptr;
    if (create_window_renderer(window, &renderer) < 0 || !renderer) return false;
    const OrreryColor black{0, 0, 0, 0xFF};
    renderer->SetBgClr(&black);
    renderer->SetAspectRatio(1);
    void* win = nullptr;
    // On success this adds a reference that renderer_win_ then owns. Without the interface the
    // renderer is still kept and draws; only size and display changes pass it by.
    if (renderer->QueryInterface(IID_IVideoRendererWin, &win) < 0) win = nullptr;
    std::lock_guard<std::mutex> lk(renderer_mutex_);
    renderer_ = renderer;
    renderer_win_ = static_cast<IVideoRendererWin*>(win);
    return renderer_win_ != nullptr;
}

bool video_render::detach_window() {
    held h;
    {
        std::lock_guard<std::mutex> lk(renderer_mutex_);
        // The members' own references move into `h` without an AddRef, so the drop() below gives
        // up the last ones held here. The pointers are cleared before the discard, so a draw
        // starting later finds no renderer. The discard waits outside the lock because draw()
        // takes the same mutex in hold(), and waiting with it held could deadlock.
        h = {renderer_, renderer_win_};
        renderer_ = nullptr;
        renderer_win_ = nullptr;
    }
    drawer_.discard();  // no draw into the window once this returns
    drop(h);
    return true;
}

bool video_render::has_renderer() const {
    std::lock_guard<std::mutex> lk(renderer_mutex_);
    return renderer_ != nullptr;
}

bool video_render::on_paint(compat::win::dc*) {
    held h = hold();
    // False without a renderer or while rendering is off, and then nothing is redrawn.
    bool painted = h.renderer && rendering_active();
    if (painted) h.renderer->Redraw();
    drop(h);
    return painted;
}

void video_render::on_size(int32_t, int32_t) {
    held h = hold();
    if (h.window) h.window->OnSize();
    drop(h);
}

void video_render::on_display_change(compat::win::wparam, compat::win::lparam) {
    held h = hold();
    if (h.window) h.window->OnDisplayChange();
    drop(h);
}

bool video_render::clear_picture() {
    drawer_.discard();  // an older frame drawn after the clear would bring the picture back
    held h = hold();
    bool had = h.renderer != nullptr;
    if (had) {
        h.renderer->ClearVideo();
        h.renderer->Redraw();
    }
    drop(h);
    return had;
}

void video_render::last_frame_size(uint32_t& width, uint32_t& height) const {
    // One load, then split, so both halves belong to the same frame.
    uint64_t size = last_size_.load(std::memory_order_acquire);
    width = static_cast<uint32_t>(size >> 32);
    height = static_cast<uint32_t>(size);
}

// Zero differs from the packed size of a real frame, so the next one is reported to the observer
// again even if its size did not change.
void video_render::reset_frame_size() { last_size_.store(0, std::memory_order_release); }

void main_video_render::start() {
    // Raised before the sink is told, so a frame arriving during that call already has its size
    // noted.
    g_rendering_active.store(true, std::memory_order_release);
    if (video_render_content_sink* sink = get_video_render_content_sink()) sink->on_render_started();
}

void main_video_render::stop() {
    // The flag stops size notes and repaints only; Receive goes on handing frames to the sink and
    // the drawing thread.
    g_rendering_active.store(false, std::memory_order_release);
    if (video_render_content_sink* sink = get_video_render_content_sink()) sink->on_render_stopped();
}

void main_video_render::window_moved() {
    if (video_render_content_sink* sink = get_video_render_content_sink()) sink->on_window_moved();
}
