// Test doubles around the host's renders: a frame with chosen attributes, a
// window renderer and a content sink that record what reached them in one
// shared log, and the factory that hands out the renderers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "as/vantor/app/orrery_video_render.h"
#include "as/vantor/app/video_render_content_sink.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"

namespace render_test {

using namespace Orrery;

// What happened, in order, across the sink and the renderers.
class event_log {
public:
    void add(std::string e) {
        std::lock_guard<std::mutex> lk(mutex_);
        events_.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lk(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

inline event_log& log() {
    static event_log l;
    return l;
}

// A frame whose valid rectangle and frame size are given (or missing).
class fake_frame {
public:
    fake_frame() { CreateContainer(container_.put()); }
    // width << 32 | height
    void set_frame_size(uint64_t packed) { container_->SetUInt64(key::video_size, packed); }
    void set_valid(const std::array<int32_t, 4>& xywh) { container_->SetBlob(key::video_rect, xywh.data(), 16); }
    IContainer* get() const { return container_.get(); }

private:
    com_ptr<IContainer> container_;
};

// A frame numbered `id` (its time-stamp attribute), locked as delivered frames are.
inline com_ptr<IContainer> numbered_frame(int32_t id) {
    com_ptr<IContainer> f;
    CreateContainer(f.put());
    SetFrameInt_69DF7BB1(f.get(), id);
    f->LockStore();
    return f;
}

// Frame numbers in the order they arrived, with waits for a count (at most
// 20 s, so that a fault fails the test instead of hanging it).
class numbered_log {
public:
    void add(IContainer* frame) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            ids_.push_back(GetFrameInt_69DF7BB1(frame));
        }
        changed_.notify_all();
    }
    bool wait_for(size_t count) {
        std::unique_lock<std::mutex> lk(mutex_);
        return changed_.wait_for(lk, std::chrono::seconds(20), [&] { return ids_.size() >= count; });
    }
    std::vector<int32_t> ids() {
        std::lock_guard<std::mutex> lk(mutex_);
        return ids_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int32_t> ids_;
};

// A window draw that can be held: while the gate is closed, a draw waits
// inside the renderer (a slow window), without any timing.
class draw_gate {
public:
    void close() {
        std::lock_guard<std::mutex> lk(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Called by the renderer for every frame it draws.
    void pass(IContainer* frame) {
        drawn.add(frame);
        std::unique_lock<std::mutex> lk(mutex_);
        ++inside_;
        changed_.notify_all();
        changed_.wait(lk, [&] { return open_; });
        --inside_;
    }
    // Waits (at most 20 s) until a draw is held inside.
    bool wait_inside() {
        std::unique_lock<std::mutex> lk(mutex_);
        return changed_.wait_for(lk, std::chrono::seconds(20), [&] { return inside_ > 0; });
    }
    numbered_log drawn;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int inside_ = 0;
};

// A window renderer that records its calls; with a picture set it presents
// that picture into its window for every frame, as a real renderer draws.
class recording_renderer final : public IVideoRenderer, public IVideoRendererWin, public IVideoInputQuery {
public:
    explicit recording_renderer(compat::win::hwnd window) : window_(window) {}

    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IVideoRendererWin && with_window_interface) {
            *out = static_cast<IVideoRendererWin*>(this);
        } else if (iid == IID_IVideoInputQuery) {
            *out = static_cast<IVideoInputQuery*>(this);
        } else {
            *out = nullptr;
            return err::no_interface;
        }
        AddRef();
        return err::ok;
    }
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        uint32_t n = --refs_;
        if (n == 0) {
            log().add("renderer released");
            delete this;
        }
        return n;
    }
    ErrorCode Receive(IContainer* frame) override {
        if (gate && frame) gate->pass(frame);
        log().add(frame ? "renderer frame" : "renderer null frame");
        if (picture) compat::win::present(window_, *picture, picture->bounds(), {0, 0});
        return frame ? err::ok : err::invalid_argument;
    }
    ErrorCode ClearVideo() override {
        log().add("renderer clear");
        return err::ok;
    }
    ErrorCode Redraw() override {
        log().add("renderer repaint");
        return err::ok;
    }
    ErrorCode SetBgClr(const OrreryColor* color) override {
        background = color ? (uint32_t{color->a} << 24) | (uint32_t{color->r} << 16) | (uint32_t{color->g} << 8) |
                                 color->b
                           : 0;
        return color ? err::ok : err::invalid_argument;
    }
    ErrorCode SetAspectRatio(int32_t mode) override {
        display_mode = mode;
        return err::ok;
    }
    ErrorCode OnSize() override {
        log().add("renderer resized");
        return err::ok;
    }
    ErrorCode OnDisplayChange() override {
        log().add("renderer display changed");
        return err::ok;
    }
    // The rest of the renderer's operations are not used by the host's renders.
    ErrorCode AddOverlayPic(uint32_t, const RenderPicDesc*) override { return err::not_implemented; }
    ErrorCode DelOverlayPic(uint32_t) override { return err::not_implemented; }
    ErrorCode GetOverlayPic(uint32_t, RenderPicDesc*) override { return err::not_implemented; }
    ErrorCode Lock() override { return err::ok; }
    ErrorCode Unlock() override { return err::ok; }
    ErrorCode GetBgClr(OrreryColor*) override { return err::not_implemented; }
    ErrorCode AddUnderlayPic(uint32_t, const RenderPicDesc*) override { return err::not_implemented; }
    ErrorCode DelUnderlayPic(uint32_t) override { return err::not_implemented; }
    ErrorCode GetUnderlayPic(uint32_t, RenderPicDesc*) override { return err::not_implemented; }
    ErrorCode GetAspectRatio(int32_t*) override { return err::not_implemented; }
    ErrorCode SetMirror(bool, bool) override { return err::not_implemented; }
    ErrorCode GetMirror(bool*, bool*) override { return err::not_implemented; }
    ErrorCode SetRenderMethod(int32_t) override { return err::not_implemented; }
    ErrorCode GetRenderMethod(int32_t*) override { return err::not_implemented; }
    ErrorCode SetPresentMode(int32_t) override { return err::not_implemented; }
    ErrorCode GetPresentMode(int32_t*) override { return err::not_implemented; }
    ErrorCode SetWndStyle(uint32_t) override { return err::not_implemented; }
    ErrorCode GetWndStyle(uint32_t*) override { return err::not_implemented; }
    ErrorCode QueryLimits(uint32_t limits[2]) override {
        limits[0] = limit_width;
        limits[1] = limit_height;
        return err::ok;
    }

    compat::win::hwnd window() const { return window_; }

    bool with_window_interface = true;
    uint32_t background = 0;
    int32_t display_mode = -1;
    uint32_t limit_width = 0;
    uint32_t limit_height = 720;
    const compat::win::surface* picture = nullptr;
    draw_gate* gate = nullptr;  // set before frames arrive

private:
    compat::win::hwnd window_;
    std::atomic<uint32_t> refs_{0};
};

// The renderers the factory made, newest last (each kept alive by the render
// that holds it; read them only while it does).
inline std::vector<recording_renderer*>& made() {
    static std::vector<recording_renderer*> m;
    return m;
}
inline std::atomic<bool>& refuse() {
    static std::atomic<bool> r{false};
    return r;
}
inline std::mutex& made_mutex() {
    static std::mutex m;
    return m;
}
inline recording_renderer* last_made() {
    std::lock_guard<std::mutex> lk(made_mutex());
    return made().empty() ? nullptr : made().back();
}

inline ErrorCode make_renderer(compat::win::hwnd window, IVideoRenderer** out) {
    if (refuse()) return err::not_initialised;
    auto* r = new recording_renderer(window);
    r->AddRef();
    {
        std::lock_guard<std::mutex> lk(made_mutex());
        made().push_back(r);
    }
    *out = r;
    return err::ok;
}

class recording_sink final : public video_render_content_sink {
public:
    void on_render_started() override { log().add("sink started"); }
    void on_render_stopped() override { log().add("sink stopped"); }
    void on_window_moved() override { moves.fetch_add(1); }
    void set_content(IContainer*) override { log().add("sink frame"); }
    std::atomic<int> moves{0};
};

// A content sink that keeps the numbers of the frames it was given.
class numbered_sink final : public video_render_content_sink {
public:
    void on_render_started() override {}
    void on_render_stopped() override {}
    void on_window_moved() override {}
    void set_content(IContainer* frame) override { records.add(frame); }
    numbered_log records;
};

// A 64 x 36 I420 frame of one grey (luma 200: shown about 214), in the
// given colour range (0: the attribute left unset).
inline com_ptr<IContainer> grey_frame(int32_t range = 0) {
    const uint32_t bytes = 64 * 36 * 3 / 2;
    com_ptr<IMemoryBuffer> b;
    CMemoryBuffer::Create(bytes, 64, b.put());
    b->SetLength(bytes);
    uint8_t* data = nullptr;
    b->GetData(&data);
    std::memset(data, 200, 64 * 36);
    std::memset(data + 64 * 36, 128, 64 * 36 / 2);
    com_ptr<IContainer> f;
    CreateContainer(f.put());
    const OrrerySize size{64, 36};
    SetFrameFormat(f.get(), kFormatI420);
    SetFrameSize(f.get(), &size);
    SetFrameInt_69DF7BB1(f.get(), 0);
    if (range) SetFrameInt_27A82BF8(f.get(), range);
    SetFrameBuffer(f.get(), b.get());
    return f;
}

// The red byte of the window's pixel (x, y); -1 when it cannot be read.
inline int red_at(compat::win::hwnd w, int32_t x, int32_t y) {
    compat::win::surface s;
    if (!compat::win::read_window_pixels(w, s)) return -1;
    return static_cast<int>((s.pixel(x, y) >> 16) & 0xFF);
}

}  // namespace render_test
