// Test doubles around the host's renders: a frame with chosen attributes, a
// window renderer and a content sink that record what reached them in one
// shared log, and the factory that hands out the renderers.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "as/vantor/app/orrery_video_render.h"
#include "as/vantor/app/video_render_content_sink.h"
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
class fake_frame final : public IContainer {
public:
    std::optional<std::array<int32_t, 4>> valid;
    std::optional<uint64_t> frame_size;

    HRESULT QueryInterface(const GUID&, void** out) override {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT GetInt32(const GUID&, int32_t*) override { return E_ATTRIBUTE_MISSING; }
    HRESULT GetUInt64(const GUID& key, uint64_t* value) override {
        if (!(key == key_frame_size) || !frame_size) return E_ATTRIBUTE_MISSING;
        *value = *frame_size;
        return S_OK;
    }
    HRESULT GetBlob(const GUID& key, void* data, uint32_t size) override {
        if (!(key == key_valid_rect) || !valid || size != 16) return E_ATTRIBUTE_MISSING;
        std::memcpy(data, valid->data(), 16);
        return S_OK;
    }
    HRESULT GetObject(const GUID&, IUnknown** object) override {
        *object = nullptr;
        return E_ATTRIBUTE_MISSING;
    }
};

// A window renderer that records its calls; with a picture set it presents
// that picture into its window for every frame, as a real renderer draws.
class recording_renderer final : public IVideoRenderer, public IVideoRendererWin, public IVideoInputQuery {
public:
    explicit recording_renderer(compat::win::hwnd window) : window_(window) {}

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (iid == IID_IVideoRendererWin && with_window_interface) {
            *out = static_cast<IVideoRendererWin*>(this);
        } else if (iid == IID_IVideoInputQuery) {
            *out = static_cast<IVideoInputQuery*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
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
    HRESULT ReceiveVideoFrame(IContainer* frame) override {
        log().add(frame ? "renderer frame" : "renderer null frame");
        if (picture) compat::win::present(window_, *picture, picture->bounds(), {0, 0});
        return frame ? S_OK : E_INVALIDARG;
    }
    HRESULT Clear() override {
        log().add("renderer clear");
        return S_OK;
    }
    HRESULT Repaint() override {
        log().add("renderer repaint");
        return S_OK;
    }
    HRESULT SetBackgroundColor(const uint32_t* argb) override {
        background = argb ? *argb : 0;
        return argb ? S_OK : E_INVALIDARG;
    }
    HRESULT SetDisplayMode(int32_t mode) override {
        display_mode = mode;
        return S_OK;
    }
    HRESULT OnWindowResized() override {
        log().add("renderer resized");
        return S_OK;
    }
    HRESULT OnDisplayChanged() override {
        log().add("renderer display changed");
        return S_OK;
    }
    HRESULT GetVideoLimits(int32_t* width, int32_t* height) override {
        *width = limit_width;
        *height = limit_height;
        return S_OK;
    }

    compat::win::hwnd window() const { return window_; }

    bool with_window_interface = true;
    uint32_t background = 0;
    int32_t display_mode = -1;
    int32_t limit_width = 0;
    int32_t limit_height = 720;
    const compat::win::surface* picture = nullptr;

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

inline HRESULT make_renderer(compat::win::hwnd window, IVideoRenderer** out) {
    if (refuse()) return E_NOT_INITIALIZED;
    auto* r = new recording_renderer(window);
    r->AddRef();
    {
        std::lock_guard<std::mutex> lk(made_mutex());
        made().push_back(r);
    }
    *out = r;
    return S_OK;
}

class recording_sink final : public video_render_content_sink {
public:
    void on_render_started() override { log().add("sink started"); }
    void on_render_stopped() override { log().add("sink stopped"); }
    void on_window_moved() override { moves.fetch_add(1); }
    void set_content(IContainer*) override { log().add("sink frame"); }
    std::atomic<int> moves{0};
};

}  // namespace render_test
