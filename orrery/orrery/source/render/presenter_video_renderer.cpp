/*
 * Shows one window's frames by describing each to a presenter and keeping the last one for
 * repainting. Creation picks the presenter from the setting's value, pairs it with a frame
 * converter and wraps both in a reference-counted renderer. Receive and Redraw pass a container
 * through Describe, which rejects what cannot be drawn, and then call the presenter. The picture
 * setters store a value for their getter and forward it to the presenter under one recursive
 * mutex; render method and window style are atomics that stay in this class.
 */
#include "orrery/orrery/source/render/presenter_video_renderer.h"

#include <atomic>

#include "compat/window/paint.h"
#include "compat/window/window_pos.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/settings.h"
#include "orrery/orrery/source/render/render_objects.h"
#include "orrery/orrery/source/windows/presenter_frame_converter.h"

namespace Orrery {

namespace {

// Owns the converter and the presenter. The presenter holds a plain pointer to the converter, so
// it must be destroyed first.
class CPresenterVideoRenderer final : public CKplUnknown, public IVideoRenderer, public IVideoRendererWin {
public:
    CPresenterVideoRenderer(compat::win::hwnd window, std::unique_ptr<CVideoProcessFrameConverter> converter,
                            CRenderObject* presenter)
        : window_(window), converter_(std::move(converter)), presenter_(presenter) {
        // Matches the initial aspect_ of 2, so GetAspectRatio and the presenter agree before any
        // SetAspectRatio call. No lock is needed while no other caller has the object.
        presenter_->SetScaleMode(scalemode::fit, scalemode::fit);
        FollowClientArea();
    }
    ~CPresenterVideoRenderer() override {
        presenter_.reset();  // before the converter it uses
    }

    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (!out) return err::invalid_argument;
        // IVideoInput is answered with the IVideoRenderer pointer, so a source connected to this
        // renderer delivers straight into Receive.
        if (iid == IID_IVideoRenderer || iid == IID_IVideoInput) return Answer(static_cast<IVideoRenderer*>(this), out);
        if (iid == IID_IVideoRendererWin) return Answer(static_cast<IVideoRendererWin*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // A null frame clears the picture.
    ErrorCode Receive(IContainer* frame) override {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        if (!frame) {
            ClearLocked();
            return err::ok;
        }
        RenderFrameDesc desc;
        // Checked before frame_ is replaced: a frame that cannot be described leaves the previous
        // one in place for Redraw.
        if (!Describe(frame, &desc)) return err::failed;
        // Kept before drawing, so a frame whose Draw does not return 1 can still be shown by a
        // later Redraw.
        frame_ = com_ptr<IContainer>(frame);
        // The changed area is the full valid size counted from (0, 0): a valid rectangle of {8, 0,
        // 640, 480} gives {0, 0, 640, 480}.
        const OrreryRect whole{0, 0, desc.valid.width, desc.valid.height};
        return presenter_->Draw(&desc, &whole, 1, nullptr) == 1 ? err::ok : err::failed;
    }

    ErrorCode AddOverlayPic(uint32_t id, const RenderPicDesc* desc) override {
        if (!desc) return err::invalid_argument;
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        // An id already in use is overwritten. GetOverlayPic answers from this copy and does not
        // ask the presenter.
        overlays_[id] = *desc;
        RenderOverlayDesc overlay;
        overlay.bitmap = desc->bitmap;
        overlay.flags = desc->anchor;
        overlay.x1 = desc->left, overlay.y1 = desc->top, overlay.x2 = desc->right, overlay.y2 = desc->bottom;
        overlay.alpha = desc->alpha;
        presenter_->SetPic(id, &overlay);
        return err::ok;
    }
    ErrorCode DelOverlayPic(uint32_t id) override {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        // Erasing doubles as the lookup: an unknown id removes nothing and returns before the
        // presenter is called.
        if (overlays_.erase(id) == 0) return err::item_not_found;
        presenter_->DelPic(id);
        return err::ok;
    }
    ErrorCode GetOverlayPic(uint32_t id, RenderPicDesc* desc) override {
        if (!desc) return err::invalid_argument;
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        auto it = overlays_.find(id);
        if (it == overlays_.end()) return err::item_not_found;
        *desc = it->second;
        return err::ok;
    }
    ErrorCode ClearVideo() override {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        ClearLocked();
        return err::ok;
    }
    ErrorCode Lock() override {
        // The mutex is recursive, so the holder can call Receive, Redraw or the setters in
        // between. Each Lock needs its own Unlock on the same thread; until then other threads
        // wait in those calls.
        mutex_.lock();
        return err::ok;
    }
    ErrorCode Unlock() override {
        mutex_.unlock();
        return err::ok;
    }
    // The kept frame again, or the background and overlays without one.
    ErrorCode Redraw() override {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        // Reads the window size again first, so the repaint fits the window even if no OnSize came
        // before it.
        FollowClientArea();
        RenderFrameDesc desc;
        // Described anew on each repaint, because the description only borrows the frame's buffer.
        // Unlike Receive, this draw passes no list of changed areas.
        if (frame_ && Describe(frame_.get(), &desc))
            return presenter_->Draw(&desc, nullptr, 0, nullptr) == 1 ? err::ok : err::failed;
        return presenter_->Redraw() == 1 ? err::ok : err::failed;
    }
    ErrorCode SetBgClr(const OrreryColor* color) override {
        if (!color) return err::invalid_argument;
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        background_ = *color;
        // Packed with red in the low byte: r 0x11, g 0x22, b 0x33 gives 0x332211.
        presenter_->SetBgClr(uint32_t{color->r} | uint32_t{color->g} << 8 | uint32_t{color->b} << 16);
        return err::ok;
    }
    ErrorCode GetBgClr(OrreryColor* color) override {
        if (!color) return err::invalid_argument;
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        *color = background_;
        return err::ok;
    }
    // Presenters draw nothing under the picture.
    ErrorCode AddUnderlayPic(uint32_t, const RenderPicDesc*) override { return err::not_implemented; }
    ErrorCode DelUnderlayPic(uint32_t) override { return err::not_implemented; }
    ErrorCode GetUnderlayPic(uint32_t, RenderPicDesc*) override { return err::not_implemented; }
    // 0 stretches; 1 and 2 keep the picture's aspect inside the window.
    ErrorCode SetAspectRatio(int32_t mode) override {
        if (mode < 0 || mode > 2) return err::invalid_argument;
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        // Modes 1 and 2 set the same scaling on the presenter; the stored value lets
        // GetAspectRatio return the one that was asked for.
        aspect_ = mode;
        const int32_t fit = mode == 0 ? 0 : scalemode::fit;
        presenter_->SetScaleMode(fit, fit);
        return err::ok;
    }
    ErrorCode GetAspectRatio(int32_t* mode) override {
        if (!mode) return err::invalid_argument;
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        *mode = aspect_;
        return err::ok;
    }
    ErrorCode SetMirror(bool flip_vertical, bool mirror_horizontal) override {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        flip_vertical_ = flip_vertical;
        mirror_horizontal_ = mirror_horizontal;
        presenter_->SetMirror(flip_vertical ? 1 : 0, mirror_horizontal ? 1 : 0);
        return err::ok;
    }
    ErrorCode GetMirror(bool* flip_vertical, bool* mirror_horizontal) override {
        // Both pointers are required; with either one null, neither value is written.
        if (!flip_vertical || !mirror_horizontal) return err::invalid_argument;
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        *flip_vertical = flip_vertical_;
        *mirror_horizontal = mirror_horizontal_;
        return err::ok;
    }

    // The device is rebuilt at the next draw.
    ErrorCode OnDisplayChange() override {
        {
            // The inner scope drops the mutex before the window is invalidated, so it is not held
            // during the window call. frame_ stays, which lets the following paint draw the same
            // picture on the new device.
            std::lock_guard<std::recursive_mutex> lk(mutex_);
            presenter_->ReleaseDeviceObjects();
        }
        compat::win::invalidate_rect(window_, nullptr, false);
        return err::ok;
    }
    ErrorCode OnSize() override {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        // Only the target rectangle changes here; the picture appears at the new size with the
        // next Receive or Redraw.
        FollowClientArea();
        return err::ok;
    }
    ErrorCode SetRenderMethod(int32_t method) override {
        // Stored without a range check and without the mutex, which is why the field is atomic.
        method_ = method;
        return err::ok;
    }
    ErrorCode GetRenderMethod(int32_t* method) override {
        if (!method) return err::invalid_argument;
        *method = method_;
        return err::ok;
    }
    // Frames are drawn on the calling thread (mode 0).
    ErrorCode SetPresentMode(int32_t mode) override { return mode == 0 ? err::ok : err::not_implemented; }
    ErrorCode GetPresentMode(int32_t* mode) override {
        if (!mode) return err::invalid_argument;
        *mode = 0;
        return err::ok;
    }
    ErrorCode SetWndStyle(uint32_t style) override {
        style_ = style;
        return err::ok;
    }
    ErrorCode GetWndStyle(uint32_t* style) override {
        if (!style) return err::invalid_argument;
        *style = style_;
        return err::ok;
    }

private:
    // The presenter's description of a graph frame; false for a format it
    // does not draw or a buffer too short for the frame's size.
    static bool Describe(IContainer* frame, RenderFrameDesc* desc) {
        uint32_t bottom_up = 0;
        const int32_t format = PresenterFormatOfFrame(GetFrameFormatValue(frame), &bottom_up);
        const OrrerySize size = GetFrameSize(frame);
        const uint8_t* data = GetFrameData(frame);
        // Must come before the casts below: a negative size turned unsigned would become a huge
        // one and spoil the length check.
        if (format < 0 || !data || size.width <= 0 || size.height <= 0) return false;
        const uint32_t width = static_cast<uint32_t>(size.width), height = static_cast<uint32_t>(size.height);
        // The length is checked against the full frame size, not the valid rectangle, since the
        // presenter is given the full width and height.
        if (FrameByteSize(static_cast<uint32_t>(format), width, height) > GetFrameDataLength(frame)) return false;
        OrreryRect valid = GetFrameRect(frame);
        // An empty valid rectangle, or one reaching outside the frame, is replaced by the whole
        // frame: in a 640x480 frame, {600, 0, 100, 480} ends at 700 and becomes {0, 0, 640, 480}.
        // The sums are 64-bit so that a large x plus width cannot wrap and pass.
        if (valid.width <= 0 || valid.height <= 0 || valid.x < 0 || valid.y < 0 ||
            int64_t{valid.x} + valid.width > size.width || int64_t{valid.y} + valid.height > size.height) {
            valid = OrreryRect{0, 0, size.width, size.height};
        }
        // Borrowed from the frame: the description is usable only while the container keeps this
        // buffer, so callers hold the frame across Draw.
        desc->data = data;
        desc->format = static_cast<uint32_t>(format);
        desc->color_range = GetFrameInt_27A82BF8(frame) == 1 ? 1 : 0;
        desc->width = width;
        desc->height = height;
        desc->bottom_up = bottom_up;
        desc->valid = valid;
        // Keeps the two low bits, so the value stays within 0 to 3; 5 becomes 1.
        desc->rotation = GetFrameRotationValue(frame) & 3;
        desc->luma_doubling = 1;
        return true;
    }
    // Passes the client area on as position and size: edges 0, 0, 800, 600 give 800 by 600. If the
    // window cannot be queried, the previous target stays. Once the object is shared, callers hold
    // mutex_.
    void FollowClientArea() {
        compat::win::rect client;
        if (!compat::win::get_client_rect(window_, client)) return;
        const OrreryRect target{client.left, client.top, client.right - client.left, client.bottom - client.top};
        presenter_->SetTargetRect(&target);
    }
    // The caller holds mutex_. The frame is dropped as well as the device objects, so a later
    // Redraw has no old picture to bring back.
    void ClearLocked() {
        frame_.reset();
        presenter_->ReleaseDeviceObjects();
        presenter_->Redraw();
    }

    const compat::win::hwnd window_;
    // Declared before presenter_: members are destroyed in reverse order, so this order also keeps
    // the converter alive longer than its user.
    std::unique_ptr<CVideoProcessFrameConverter> converter_;
    std::recursive_mutex mutex_;  // serialises the calls into the presenter (Lock holds it across calls)
    std::unique_ptr<CRenderObject> presenter_;
    com_ptr<IContainer> frame_;  // the frame drawn last
    // By overlay id; an entry here is what decides between success and item_not_found in
    // DelOverlayPic and GetOverlayPic.
    std::map<uint32_t, RenderPicDesc> overlays_;
    OrreryColor background_;
    int32_t aspect_ = 2;
    bool flip_vertical_ = false;
    bool mirror_horizontal_ = false;
    std::atomic<int32_t> method_{1};
    std::atomic<uint32_t> style_{0};
};

}  // namespace

int32_t PresenterChoice() {
    CSettings* settings = COrreryRuntime::Instance().Settings();
    // Without a settings object the answer is none, for which CreateChosenPresenter returns null.
    return settings ? settings->Record().presenter : presenterchoice::none;
}

CRenderObject* CreateChosenPresenter(compat::win::hwnd window, IFrameConverter* converter, int32_t choice) {
    CRenderObject* presenter = nullptr;
    // Choice 2, for example, tries the luma factory and falls through to GDI when that returns
    // null. Choice gdi skips both Direct3D factories, and a value outside the three returns null
    // without trying anything.
    if (choice == presenterchoice::filters) presenter = CreateD3dRenderObjectWithScalingFilters(window, converter);
    else if (choice == presenterchoice::luma) presenter = CreateD3dRenderObjectWithLumaDoubling(window, converter);
    else if (choice != presenterchoice::gdi) return nullptr;
    return presenter ? presenter : CreateGdiRenderObject2(window, converter);
}

int32_t PresenterFormatOfFrame(int32_t frame_format, uint32_t* bottom_up) {
    *bottom_up = 0;
    // Goes from the graph's number to a pixel format, through ShownLayout, and back to the
    // presenter's number. Describe treats a negative result as a format it must refuse.
    return kpl::pixel_code(kpl::pixel_numbering::presenter,
                           ShownLayout(kpl::pixel_format_of(kpl::pixel_numbering::graph, frame_format)));
}

ErrorCode CreatePresenterVideoRenderer(compat::win::hwnd window, int32_t choice, IVideoRenderer** out) {
    if (!out) return err::invalid_argument;
    *out = nullptr;
    if (!window) return err::invalid_argument;
    auto converter = std::make_unique<CVideoProcessFrameConverter>();
    // The presenter gets the raw converter pointer. Moving the unique_ptr into the renderer
    // afterwards does not move the converter itself, so that pointer stays valid.
    CRenderObject* presenter = CreateChosenPresenter(window, converter.get(), choice);
    if (!presenter) return err::failed;
    auto* renderer = new CPresenterVideoRenderer(window, std::move(converter), presenter);
    // The caller's reference; the renderer destroys itself when the last one is released.
    renderer->AddRef();
    *out = renderer;
    return err::ok;
}

}  // namespace Orrery
