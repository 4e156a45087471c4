// The Direct3D 9 and 9Ex presenters on the software device's Direct3D 9
// face: the factories' order, frames of every format drawn as the Direct3D
// 11 presenter draws them, the shader-less path (FOURCC surfaces in their
// alias order, the CPU fallback) against libyuv, staging uploads that copy
// only the dirty rectangles, a lost plain device, a foreign thread, and the
// 9Ex device's mode change and hang.
#include "orrery/orrery/source/windows/presenter_d3d9.h"

#include "orrery/orrery/source/core/runtime.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/gpu/d3d9.h"
#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/trace.h"
#include "orrery/orrery/source/windows/pixel_converters.h"
#include "orrery/orrery/source/windows/presenter_d3d11.h"
#include "orrery/orrery/source/windows/presenter_writers.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gdi = compat::win::gdi;
namespace gpu = compat::gpu;

// The name ties the suite's one registration in SetUpTestSuite to the create_window calls in Open
// and in the factories test. A window made before that registration would find no class under this
// name.
constexpr const char* kClass = "D3d9PresenterTest";
// Messages get default handling only, so nothing here paints in answer to one. What a test reads
// back from a window was put there by a presenter.
win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

// The last two arguments are a width and a height, not a right and a bottom edge: R(8, 8, 16, 8)
// spans x from 8 to 24 and y from 8 to 16, which is what the staging test expects to see uploaded.
OrreryRect R(int32_t x, int32_t y, int32_t w, int32_t h) {
    OrreryRect r;
    r.Set(x, y, w, h);
    return r;
}

// BT.601 through libyuv for the presenters' CPU conversions.
class LibyuvConverter final : public IFrameConverter {
public:
    // The status is 0 for success and 1 for failure. It is set to failure first, so the early
    // return for a destination other than rgb32 reports a refusal. The flag l picks limited range
    // (I420) or full range (J420), the same two libyuv calls that fill Picture's limited and rgb32
    // buffers, so a frame converted on the CPU can be held against At directly.
    void Planar420ToRGB(int32_t d, bool l, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lp,
                        int32_t cp, uint8_t* dst, int32_t dp, uint32_t w, uint32_t h, int32_t* s) override {
        *s = 1;
        if (d != rgbdest::rgb32) return;
        const int r = l ? libyuv::I420ToARGB(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h))
                        : libyuv::J420ToARGB(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h));
        *s = r == 0 ? 0 : 1;
    }
    // This layout and the two packed ones below are refused outright: the destination stays
    // untouched and the caller sees status 1. A test that came to depend on one of these CPU
    // conversions would therefore see a failure, not a wrong picture.
    void Planar444ToRGB(int32_t, bool, const uint8_t*, const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t,
                        uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void YUY2ToRGB(int32_t, bool, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void UYVYToRGB(int32_t, bool, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    // One pitch serves both planes, since an interleaved chroma row is as many bytes wide as a
    // luma row.
    void NV12ToRGB(int32_t d, bool l, const uint8_t* y, const uint8_t* uv, int32_t p, uint8_t* dst, int32_t dp,
                   uint32_t w, uint32_t h, int32_t* s) override {
        *s = 1;
        // Full range is refused as well, because NV12ToARGB converts limited range only. The "no
        // yuv surface" row of the alias test draws its NV12 frame as limited range, which fits.
        if (d != rgbdest::rgb32 || !l) return;
        *s = libyuv::NV12ToARGB(y, p, uv, p, dst, dp, static_cast<int>(w), static_cast<int>(h)) == 0 ? 0 : 1;
    }
    // Both chroma planes share the pitch cp. The destination pitch dp is in bytes, and a packed
    // 4:2:2 row takes two bytes for each pixel.
    void Planar420ToYUY2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lp, int32_t cp, uint8_t* dst,
                         int32_t dp, uint32_t w, uint32_t h, int32_t* s) override {
        *s = libyuv::I420ToYUY2(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h)) == 0 ? 0 : 1;
    }
    void Planar420ToUYVY(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lp, int32_t cp, uint8_t* dst,
                         int32_t dp, uint32_t w, uint32_t h, int32_t* s) override {
        *s = libyuv::I420ToUYVY(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h)) == 0 ? 0 : 1;
    }
};

// An I420 picture with luma varying from pixel to pixel and chroma flat over
// 8 x 8 blocks (away from block edges every conversion agrees), and the same
// picture in the presenters' other layouts.
struct Picture {
    // Width and height must be even, since the chroma planes are taken as w / 2 by h / 2 and the
    // buffer as w * h * 3 / 2 bytes. For 64 x 64 that gives 4096 luma bytes, then 1024 of U from
    // offset 4096 and 1024 of V from offset 5120. The other layouts are all derived from this one,
    // so they show the same picture.
    Picture(int32_t width, int32_t height) : w(width), h(height), i420(size_t(w) * h * 3 / 2) {
        uint8_t* y = i420.data();
        uint8_t* u = y + w * h;
        uint8_t* v = u + (w / 2) * (h / 2);
        // Luma stays within 40 to 209, inside the limited range, so neither conversion has to clip
        // it. At (3, 3) it is 40 + (21 + 9) % 170 = 70.
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c) y[r * w + c] = static_cast<uint8_t>(40 + (c * 7 + r * 3) % 170);
        // The division by 4 keeps chroma constant over 4 x 4 samples, which is 8 x 8 pixels. U
        // stays within 60 to 199 and V within 70 to 189. Moving one block to the right from the
        // origin takes U from 60 to 97 and V from 70 to 83.
        for (int32_t r = 0; r < h / 2; ++r)
            for (int32_t c = 0; c < w / 2; ++c) {
                u[r * (w / 2) + c] = static_cast<uint8_t>(60 + ((c / 4) * 37 + (r / 4) * 11) % 140);
                v[r * (w / 2) + c] = static_cast<uint8_t>(70 + ((c / 4) * 13 + (r / 4) * 29) % 120);
            }
        const int cw = w / 2, ch = h / 2;
        // YV12 is the same planes with V ahead of U. The copy brings the luma along and both
        // chroma planes are then overwritten; u and v still point into i420, so the source of the
        // two copies is not disturbed.
        yv12 = i420;
        std::memcpy(yv12.data() + w * h, v, size_t(cw) * ch);
        std::memcpy(yv12.data() + w * h + cw * ch, u, size_t(cw) * ch);
        nv12.assign(i420.begin(), i420.begin() + w * h);
        nv12.resize(size_t(w) * h * 3 / 2);
        // NV12 interleaves the chroma with U first. For a 64 x 64 picture, sample 0 goes to bytes
        // 4096 and 4097.
        for (int i = 0; i < cw * ch; ++i) nv12[size_t(w) * h + 2 * i] = u[i], nv12[size_t(w) * h + 2 * i + 1] = v[i];
        yuy2.resize(size_t(w) * h * 2);
        uyvy.resize(yuy2.size());
        libyuv::I420ToYUY2(y, w, u, cw, v, cw, yuy2.data(), w * 2, w, h);
        libyuv::I420ToUYVY(y, w, u, cw, v, cw, uyvy.data(), w * 2, w, h);
        i444.resize(size_t(w) * h * 3);
        std::memcpy(i444.data(), y, size_t(w) * h);
        // Each 4:2:0 chroma sample is repeated over its 2 x 2 pixels, so the 4:4:4 frame holds no
        // more colour detail than the others and can be compared with the same expected picture.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                i444[size_t(w) * h + size_t(r) * w + c] = u[(r / 2) * cw + c / 2];
                i444[2 * size_t(w) * h + size_t(r) * w + c] = v[(r / 2) * cw + c / 2];
            }
        // The full-range picture has two uses: it is the data of an rgb32 frame and the colours At
        // expects by default. The limited one is only ever an expectation; Frame does not hand it
        // out.
        rgb32.resize(size_t(w) * h * 4);
        libyuv::J420ToARGB(y, w, u, cw, v, cw, rgb32.data(), w * 4, w, h);
        limited.resize(size_t(w) * h * 4);
        libyuv::I420ToARGB(y, w, u, cw, v, cw, limited.data(), w * 4, w, h);
    }
    // The frame borrows this picture's buffers, so the Picture has to outlive the draws that use
    // it. A range of 1 means limited and 0 full, matching the video argument of At. A format not
    // listed in the switch gets the I420 data, which is also how an i420 request is served.
    RenderFrameDesc Frame(int32_t format, uint32_t range = 0) const {
        RenderFrameDesc f;
        const std::vector<uint8_t>* data = &i420;
        switch (format) {
            case presfmt::yv12: data = &yv12; break;
            case presfmt::nv12: data = &nv12; break;
            case presfmt::yuy2: data = &yuy2; break;
            case presfmt::uyvy: data = &uyvy; break;
            case presfmt::i444: data = &i444; break;
            case presfmt::rgb32: data = &rgb32; break;
            default: break;
        }
        f.data = data->data();
        f.format = static_cast<uint32_t>(format);
        f.color_range = range;
        f.width = static_cast<uint32_t>(w);
        f.height = static_cast<uint32_t>(h);
        f.valid = R(0, 0, w, h);
        return f;
    }
    // libyuv's colour: full range (J420) or limited (I420).
    uint32_t At(int32_t x, int32_t y, bool video = false) const {
        uint32_t p;
        std::memcpy(&p, &(video ? limited : rgb32)[(size_t(y) * w + x) * 4], 4);
        return p & 0xFFFFFF;
    }
    // Offsets 2 to 5 in both directions leave 16 of a block's 64 pixels, at least two pixels away
    // from a change of chroma, where the way chroma is interpolated would show. The single pixels
    // the tests probe against At are interior too, such as (3, 3) and (14, 10).
    static bool Interior(int32_t x, int32_t y) { return x % 8 >= 2 && x % 8 <= 5 && y % 8 >= 2 && y % 8 <= 5; }
    // These must stay declared before the vectors: members are initialised in declaration order,
    // and the size of i420 is computed from them.
    int32_t w, h;
    std::vector<uint8_t> i420, yv12, nv12, yuy2, uyvy, i444, rgb32, limited;
};

// The result is the largest difference of a single channel, not a sum, and the top byte is
// ignored. For 0x102030 against 0x112330 the channels differ by 1, 3 and 0, so the result is 3.
int MaxDiff(uint32_t a, uint32_t b) {
    int m = 0;
    for (int k = 0; k < 24; k += 8) m = std::max(m, std::abs(int((a >> k) & 0xFF) - int((b >> k) & 0xFF)));
    return m;
}

// Open makes a window and a presenter over it and files both under the same index; a test draws
// through the returned pointer and reads the window back with Shown. Presenters are given the
// address of converter_ and a window handle, so both must outlast them. Tests that loop over cases
// empty presenters_ first, then destroy the windows and clear windows_, which makes the next
// window index 0 again.
class D3d9Presenter : public ::testing::Test {
protected:
    // The backend is chosen before the class is registered and before a fixture creates its first
    // window, so the suite runs without a real desktop.
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    // Presenters go before the windows they were made over. Resetting the pointers leaves null
    // entries behind, which does no harm at the end of a test.
    void TearDown() override {
        for (auto& p : presenters_) p.reset();
        for (win::hwnd w : windows_) win::destroy_window(w);
    }
    // The result is not owned by the caller and is null when the window or the presenter could not
    // be made. A null presenter still takes its slot, so the indices of both vectors keep
    // matching. With set_target false no SetTargetRect is issued, which leaves the presenter
    // without a device; the foreign-thread and fault tests need it in that state.
    CRenderObject* Open(PresenterMaker maker, int32_t x, int32_t w, int32_t h, bool set_target = true,
                        const PresenterOptions& options = PresenterOptions{}) {
        win::hwnd window =
            win::create_window(0, kClass, u"presenter", win::WS_POPUP | win::WS_VISIBLE, x, 0, w, h, nullptr, nullptr);
        if (!window) return nullptr;
        windows_.push_back(window);
        presenters_.emplace_back(maker(window, &converter_, options));
        CRenderObject* p = presenters_.back().get();
        const OrreryRect target = R(0, 0, w, h);
        if (p && set_target) {
            EXPECT_EQ(p->SetTargetRect(&target), 1);
        }
        return p;
    }
    // The index is the order of creation since windows_ was last cleared. A failed read is
    // recorded but does not stop the test, so the comparisons after it may fail as well.
    win::surface Shown(size_t i) {
        win::surface s;
        EXPECT_TRUE(win::read_window_pixels(windows_[i], s));
        return s;
    }

    LibyuvConverter converter_;
    std::vector<win::hwnd> windows_;
    std::vector<std::unique_ptr<CRenderObject>> presenters_;
};

TEST_F(D3d9Presenter, FactoriesTryNineExThenNine) {
    win::hwnd window =
        win::create_window(0, kClass, u"presenter", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 32, 32, nullptr, nullptr);
    windows_.push_back(window);
    // Each row takes away one more API than the row before it, so the presenter wanted is the next
    // one in the factories' order, and at the end none.
    const struct {
        bool d3d11_absent, ex_absent, d3d9_absent;
        enum { d3d11, ex, plain, none } want;
    } rows[] = {{false, false, false, decltype(rows[0].want)::d3d11},
                {true, false, false, decltype(rows[0].want)::ex},
                {true, true, false, decltype(rows[0].want)::plain},
                {true, true, true, decltype(rows[0].want)::none}};
    for (const auto& r : rows) {
        gpu::machine_model m = gpu::default_machine_model();
        m.d3d11_absent = r.d3d11_absent;
        m.d3d9ex_absent = r.ex_absent;
        m.d3d9_absent = r.d3d9_absent;
        // The model has to be in force before the factory probes the APIs. The presenter is
        // declared after the guard, so it is destroyed before the former model comes back.
        gpu::scoped_machine_model scoped(m);
        std::unique_ptr<CRenderObject> p(CreateD3dRenderObjectWithScalingFilters(window, &converter_));
        EXPECT_EQ(p != nullptr, r.want != decltype(r.want)::none);
        EXPECT_EQ(dynamic_cast<CRenderObject_Direct3D11*>(p.get()) != nullptr, r.want == decltype(r.want)::d3d11);
        EXPECT_EQ(dynamic_cast<CRenderObject_Direct3D9Ex*>(p.get()) != nullptr, r.want == decltype(r.want)::ex);
        // The 9Ex presenter derives from the plain one, so this cast succeeds for both; only the
        // cast to the 9Ex class on the line above tells them apart. The same relation lets other
        // tests cast either kind to CRenderObject_Direct3D9.
        EXPECT_EQ(dynamic_cast<CRenderObject_Direct3D9*>(p.get()) != nullptr,
                  r.want == decltype(r.want)::ex || r.want == decltype(r.want)::plain);
    }
    // A Direct3D 9 presenter holds the runtime's d3d9 binding until it goes.
    gpu::machine_model m = gpu::default_machine_model();
    m.d3d11_absent = true;
    gpu::scoped_machine_model scoped(m);
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    // The count is read after the loop's presenters are gone and compared relatively, so bindings
    // held elsewhere in the process do not matter.
    const int32_t before = runtime.UseCount(RuntimeSlot::d3d9_loader);
    std::unique_ptr<CRenderObject> p(CreateD3dRenderObjectWithScalingFilters(window, &converter_));
    ASSERT_NE(dynamic_cast<CRenderObject_Direct3D9Ex*>(p.get()), nullptr);
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::d3d9_loader), before + 1);
    p.reset();
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::d3d9_loader), before);
}

// Every format through the shaders, both devices, with and without the
// intermediate target (a cursor-free mipmap presenter goes through it),
// against the Direct3D 11 presenter and libyuv.
TEST_F(D3d9Presenter, FramesOfEveryFormatDrawAsTheDirect3D11Presenter) {
    // The Direct3D 11 presenter is opened first and owns window 0. The table below opens its three
    // in written order, which a braced list guarantees, so entry i owns window i + 1. Opening
    // another presenter in between would shift the windows being compared.
    Picture pic(64, 64);
    CRenderObject* d3d11 = Open(&MakeD3d11Presenter, 100, 64, 64);
    ASSERT_NE(d3d11, nullptr);
    PresenterOptions mip;
    mip.mipmap = 1;
    struct presenter {
        const char* what;
        CRenderObject* p;
    } presenters[] = {{"9", Open(&MakeD3d9Presenter, 0, 64, 64)},
                      {"9Ex", Open(&MakeD3d9ExPresenter, 0, 64, 64)},
                      {"9 through the intermediate", Open(&MakeD3d9Presenter, 0, 64, 64, true, mip)}};
    for (const presenter& d : presenters) {
        ASSERT_NE(d.p, nullptr) << d.what;
        for (int32_t format : {presfmt::rgb32, presfmt::i420, presfmt::yv12, presfmt::nv12, presfmt::yuy2,
                               presfmt::uyvy, presfmt::i444})
            for (uint32_t range : {0u, 1u}) {
                // An rgb32 frame carries the full-range colours already. With range 1 the expected
                // picture would be the limited one, which those pixels do not hold.
                if (format == presfmt::rgb32 && range == 1) continue;
                SCOPED_TRACE(testing::Message() << d.what << " format " << format << " range " << range);
                // The whole picture is new (the range is taken with an upload).
                const RenderFrameDesc frame = pic.Frame(format, range);
                const OrreryRect all = R(0, 0, 64, 64);
                ASSERT_EQ(d.p->Draw(&frame, &all, 1, nullptr), 1);
                ASSERT_EQ(d3d11->Draw(&frame, &all, 1, nullptr), 1);
                const size_t mine = size_t(&d - presenters) + 1;
                const win::surface ours = Shown(mine), theirs = Shown(0);
                // Two references are used because each catches something else: the other presenter
                // shows a difference between the two APIs, and libyuv shows an error that both
                // presenters share.
                int worst = 0, worst_oracle = 0;
                for (int32_t y = 0; y < 64; ++y)
                    for (int32_t x = 0; x < 64; ++x) {
                        if (!Picture::Interior(x, y)) continue;
                        worst = std::max(worst, MaxDiff(ours.pixel(x, y), theirs.pixel(x, y)));
                        worst_oracle = std::max(worst_oracle, MaxDiff(ours.pixel(x, y), pic.At(x, y, range == 1)));
                    }
                EXPECT_LE(worst, 2);
                EXPECT_LE(worst_oracle, range == 1 ? 3 : 2);
            }
        EXPECT_TRUE(static_cast<CRenderObject_Direct3D9*>(d.p)->HasShaderPath());
    }
    // This is checked for the mipmap presenter alone. Without it the third entry could quietly
    // draw by the direct path and repeat the first.
    EXPECT_TRUE(static_cast<CRenderObject_Direct3D9*>(presenters[2].p)->HasIntermediate());
}

// Without pixel shaders the frame goes into a FOURCC surface, the first of
// its alias list that the device accepts, and StretchRect converts it (as
// limited range) into the intermediate target; with no YUV surface at all the
// CPU converts into an RGB surface.
TEST_F(D3d9Presenter, WithoutShadersSurfacesFollowTheAliasOrder) {
    Picture pic(64, 64);
    // The refused formats walk down each alias list. For i420, refusing I420 and IYUV leaves YV12
    // as the next; refusing NV12 and IMC1 too leads to IMC3. An i444 frame starts on a 4:2:0
    // surface with nothing refused, and the last row leaves no YUV surface to try.
    const struct {
        const char* what;
        int32_t format;
        std::vector<uint32_t> refused;
        gpu::D3DFORMAT want;
    } rows[] = {
        {"i420", presfmt::i420, {}, static_cast<gpu::D3DFORMAT>(MakeFourcc('I', '4', '2', '0'))},
        {"i420 without I420 and IYUV", presfmt::i420, {MakeFourcc('I', '4', '2', '0'), MakeFourcc('I', 'Y', 'U', 'V')},
         static_cast<gpu::D3DFORMAT>(MakeFourcc('Y', 'V', '1', '2'))},
        {"i420 into IMC3", presfmt::i420,
         {MakeFourcc('I', '4', '2', '0'), MakeFourcc('I', 'Y', 'U', 'V'), MakeFourcc('Y', 'V', '1', '2'),
          MakeFourcc('N', 'V', '1', '2'), MakeFourcc('I', 'M', 'C', '1')},
         static_cast<gpu::D3DFORMAT>(MakeFourcc('I', 'M', 'C', '3'))},
        {"i444 into a 4:2:0 surface", presfmt::i444, {}, static_cast<gpu::D3DFORMAT>(MakeFourcc('I', '4', '2', '0'))},
        {"uyvy into YUY2", presfmt::uyvy,
         {MakeFourcc('U', 'Y', 'V', 'Y'), MakeFourcc('Y', '4', '2', '2'), MakeFourcc('U', 'Y', 'N', 'V'),
          MakeFourcc('H', 'D', 'Y', 'C')},
         static_cast<gpu::D3DFORMAT>(MakeFourcc('Y', 'U', 'Y', '2'))},
        {"no yuv surface: the CPU converts", presfmt::nv12, {MakeFourcc('N', 'V', '1', '2')}, gpu::D3DFMT_X8R8G8B8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        gpu::machine_model m = gpu::default_machine_model();
        // Pixel shader 1.4 is too low for the presenter's programs, so the device opens but
        // HasShaderPath stays false, which is the path this test is about.
        m.adapters[0].d3d9.ps_major = 1;
        m.adapters[0].d3d9.ps_minor = 4;
        m.adapters[0].d3d9.refused_formats = r.refused;
        gpu::scoped_machine_model scoped(m);
        // The previous row's presenter goes before its window, and both lists are emptied so that
        // the new window is index 0 for Shown. The new presenter must also be opened under this
        // row's model, because its device decides which surfaces are accepted.
        presenters_.clear();
        for (win::hwnd w : windows_) win::destroy_window(w);
        windows_.clear();
        auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 64, 64));
        ASSERT_NE(p, nullptr);
        // Limited-range frames: what a surface gives whatever the frame says.
        const RenderFrameDesc frame = pic.Frame(r.format, 1);
        ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
        EXPECT_FALSE(p->HasShaderPath());
        ASSERT_NE(p->FrameSurface(), nullptr);
        // The format is checked as well as the picture, since several aliases would show the same
        // colours.
        EXPECT_EQ(p->FrameSurfaceFormat(), r.want);
        const win::surface shown = Shown(0);
        int worst = 0;
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x)
                if (Picture::Interior(x, y)) worst = std::max(worst, MaxDiff(shown.pixel(x, y), pic.At(x, y, true)));
        EXPECT_LE(worst, 1);
    }
}

// Without dynamic textures the planes go through staging twins: after the
// first (whole) upload only the dirty rectangles are copied.
TEST_F(D3d9Presenter, StagingUploadsCopyOnlyTheDirtyRectangles) {
    gpu::machine_model m = gpu::default_machine_model();
    // The model is changed before Open, so the presenter finds a device without dynamic textures
    // and takes the staging path from its first upload.
    m.adapters[0].d3d9.dynamic_textures = false;
    gpu::scoped_machine_model scoped(m);
    Picture pic(64, 64);
    auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 64, 64));
    ASSERT_NE(p, nullptr);
    const RenderFrameDesc frame = pic.Frame(presfmt::i420);
    // No dirty rectangle is named, yet the whole frame must be uploaded: the textures are new and
    // hold nothing. Rectangles limit an upload only once a full one has been made.
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    auto rects = gpu::d3d9_updated_rects(p->PlaneTexture(0));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].right, 64);
    EXPECT_EQ(rects[0].bottom, 64);
    // In luma these cover x 8 to 24 by y 8 to 16, and x 40 to 46 by y 30 to 34. The chroma texture
    // has half the size, so its first rectangle runs from 4 to 12. Two entries are expected, not
    // three, so the list must describe the latest upload and not add to the earlier one.
    const OrreryRect dirty[2] = {R(8, 8, 16, 8), R(40, 30, 6, 4)};
    ASSERT_EQ(p->Draw(&frame, dirty, 2, nullptr), 1);
    rects = gpu::d3d9_updated_rects(p->PlaneTexture(0));
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].left, 8);
    EXPECT_EQ(rects[0].top, 8);
    EXPECT_EQ(rects[0].right, 24);
    EXPECT_EQ(rects[0].bottom, 16);
    EXPECT_EQ(rects[1].left, 40);
    EXPECT_EQ(rects[1].bottom, 34);
    const auto chroma = gpu::d3d9_updated_rects(p->PlaneTexture(1));
    ASSERT_EQ(chroma.size(), 2u);
    EXPECT_EQ(chroma[0].left, 4);
    EXPECT_EQ(chroma[0].right, 12);
    // Nothing dirty: nothing copied, the picture stays.
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_LE(MaxDiff(Shown(0).pixel(3, 3), pic.At(3, 3)), 2);
    // A resize resets the device and uploads the whole frame again.
    win::set_window_pos(windows_[0], nullptr, 0, 0, 48, 48, win::SWP_NOZORDER);
    const OrreryRect smaller = R(0, 0, 48, 48);
    ASSERT_EQ(p->SetTargetRect(&smaller), 1);
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    rects = gpu::d3d9_updated_rects(p->PlaneTexture(0));
    ASSERT_EQ(rects.size(), 1u);
    // The rectangle is as wide as the frame, 64, not as the new 48-pixel target: textures follow
    // the frame's size, and scaling happens when it is drawn.
    EXPECT_EQ(rects[0].right, 64);
}

TEST_F(D3d9Presenter, ALostDeviceEndsDrawAfterTwoPresentsAndResetsLater) {
    Picture pic(32, 32);
    const RenderFrameDesc frame = pic.Frame(presfmt::i420);
    auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 32, 32));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    // Both later counts are measured from here, so the limit of two presents covers the draw that
    // meets the loss and the one after it together. A draw that went on presenting to a lost
    // device would go past it.
    const int32_t before = p->Presents();
    gpu::script_d3d9_devices(gpu::d3d9_event::lose);
    EXPECT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_LE(p->Presents() - before, 2);
    EXPECT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1) << "still lost: skipped";
    EXPECT_LE(p->Presents() - before, 2);
    // Until the script allows a reset, the device cannot come back. The next draw then has to
    // reset it and upload the frame again although no dirty rectangle is given, since the pixel
    // check needs the picture on screen.
    gpu::script_d3d9_devices(gpu::d3d9_event::allow_reset);
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_LE(MaxDiff(Shown(0).pixel(3, 3), pic.At(3, 3)), 2) << "reset and drawn";
}

TEST_F(D3d9Presenter, AForeignThreadSkipsAndInvalidates) {
    Picture pic(32, 32);
    const RenderFrameDesc frame = pic.Frame(presfmt::i420);
    // The target is left unset so that no device exists yet, and the other thread's calls come
    // first.
    auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 32, 32, false));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Device(), nullptr) << "validation makes no device";
    // The value -1 is neither of the results the presenter gives, so a call that never ran cannot
    // pass for a success or a failure. Joining before the checks makes the other thread's writes
    // visible here.
    int32_t target_result = -1, draw_result = -1;
    std::thread other([&] {
        const OrreryRect target = R(0, 0, 32, 32);
        target_result = p->SetTargetRect(&target);
        draw_result = p->Draw(&frame, nullptr, 0, nullptr);
    });
    other.join();
    EXPECT_EQ(target_result, 1);
    EXPECT_EQ(draw_result, 1);
    EXPECT_EQ(p->Device(), nullptr);
    // On the window's own thread the same draw creates the device and shows the frame, although
    // this thread never set a target. The foreign calls must therefore have left the presenter
    // usable.
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_NE(p->Device(), nullptr);
    EXPECT_LE(MaxDiff(Shown(0).pixel(3, 3), pic.At(3, 3)), 2);
}

// While the plain device is lost, a draw from another thread skips and asks
// the window's thread to repaint only when the desktop is composited.
TEST_F(D3d9Presenter, ALostDeviceOnAForeignThreadInvalidatesOnlyWhenComposited) {
    Picture pic(32, 32);
    const RenderFrameDesc frame = pic.Frame(presfmt::i420);
    for (bool composited : {false, true}) {
        SCOPED_TRACE(composited ? "composited" : "not composited");
        // The current display model is copied and only its composition flag changed; the guard
        // puts the old one back at the end of the pass, so the two passes do not influence each
        // other.
        win::display_model display = win::get_display_model();
        display.composition = composited;
        win::scoped_display_model scoped(display);
        presenters_.clear();
        for (win::hwnd w : windows_) win::destroy_window(w);
        windows_.clear();
        auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 32, 32));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
        gpu::script_d3d9_devices(gpu::d3d9_event::lose);
        // The loss is noticed when presenting, so one draw on this thread comes first. Without it,
        // the other thread would be the one to discover the lost device, and a different case
        // would be tested.
        ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1) << "the present finds the device lost";
        // This clears whatever earlier steps left invalid. An update rectangle found further down
        // can then only come from the foreign thread's draw.
        win::validate_rect(windows_[0], nullptr);
        const int32_t presents = p->Presents();
        int32_t result = -1;
        std::thread other([&] { result = p->Draw(&frame, nullptr, 0, nullptr); });
        other.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(p->Presents(), presents) << "skipped";
        win::rect invalid;
        // The return value says whether an update area exists, so it must equal the composition
        // flag: a repaint is requested when composited and none otherwise.
        EXPECT_EQ(win::get_update_rect(windows_[0], invalid), composited);
        gpu::script_d3d9_devices(gpu::d3d9_event::allow_reset);
        ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
        EXPECT_LE(MaxDiff(Shown(0).pixel(3, 3), pic.At(3, 3)), 2) << "reset on the window's thread and drawn";
    }
}

// 9Ex: a mode change resets and keeps the frame textures; occlusion skips;
// a hang re-creates everything and draws again.
TEST_F(D3d9Presenter, ExModeChangesKeepTexturesAndHangsRecreate) {
    Picture pic(32, 32);
    const RenderFrameDesc frame = pic.Frame(presfmt::nv12);
    auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9ExPresenter, 0, 32, 32));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    // Both addresses are taken after the first draw, when the objects exist, and compared after
    // the mode change. They are not used after the hang, which re-creates the device and its
    // textures.
    gpu::IDirect3DTexture9* luma = p->PlaneTexture(0);
    gpu::IDirect3DDevice9* device = p->Device();
    gpu::script_d3d9_devices(gpu::d3d9_event::change_mode);
    // The first draw may be the one that meets the mode change, so only its result is checked. The
    // second is required to work before the objects are compared.
    EXPECT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_EQ(p->Device(), device);
    EXPECT_EQ(p->PlaneTexture(0), luma) << "a reset keeps the frame textures";
    gpu::set_window_occluded(windows_[0], true);
    EXPECT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    // The count is read after one occluded draw, because that draw may still present in order to
    // find out. From then on no present may be added.
    const int32_t presents = p->Presents();
    EXPECT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_EQ(p->Presents(), presents) << "occluded: nothing drawn";
    gpu::set_window_occluded(windows_[0], false);
    gpu::script_d3d9_devices(gpu::d3d9_event::hang);
    EXPECT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_LE(MaxDiff(Shown(0).pixel(3, 3), pic.At(3, 3)), 2) << "re-created and drawn";
}

// Builds a bitmap filled with one colour, for 24 or 32 bits a pixel; another depth would need its
// own way of writing pixels. The bits belong to the bitmap, and the caller frees it with
// delete_object after the presenters that use it are gone.
gdi::hbitmap MakeBitmap(int32_t bits_pixel, int32_t w, int32_t h, uint32_t bgra) {
    gdi::bitmap_info info;
    info.header.width = w;
    // A negative height makes the bitmap top-down, so row 0 of the bits is the top row.
    info.header.height = -h;
    info.header.bit_count = static_cast<uint16_t>(bits_pixel);
    void* bits = nullptr;
    gdi::hbitmap b = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    if (!b) return nullptr;
    // Rows are padded to four bytes. A 24-bit row of 6 pixels holds 18 bytes but takes ((144 + 31)
    // / 32) * 4 = 20. The copy takes bits_pixel / 8 bytes from the value's low end, so at 24 bits
    // the alpha byte is left out.
    const int32_t pitch = ((bits_pixel * w + 31) / 32) * 4;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            std::memcpy(static_cast<uint8_t*>(bits) + y * pitch + x * (bits_pixel / 8), &bgra,
                        static_cast<size_t>(bits_pixel / 8));
    return b;
}

// Installs itself as the log sink for its own lifetime and keeps a copy of each text. The sink is
// registered by address, so the object must stay in its scope, and the destructor unregisters it
// before lines is destroyed.
class log_capture final : public ILogSink {
public:
    log_capture() { SetLogSink(0xFFFFFFFF, this); }
    ~log_capture() { SetLogSink(0, nullptr); }
    void OnLog(uint32_t, uint32_t, uint32_t, const char* text) override { lines.emplace_back(text); }
    // A substring is enough, so a logged line may carry more text around the expected message and
    // site.
    bool Has(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// A driver fault inside a presenter's guarded call is logged at that
// presenter's own site (its file and the call's line there) and fails the
// step it happened in (a pixel program's fault only turns the shaders off).
TEST_F(D3d9Presenter, GuardedCallsLogThePresentersOwnSites) {
    Picture pic(32, 32);
    const RenderFrameDesc frame = pic.Frame(presfmt::i420);
    gdi::hbitmap bitmap = MakeBitmap(32, 4, 4, 0xFF2040C0);
    ASSERT_NE(bitmap, nullptr);
    const std::string nine = "f[orrery/orrery/source/windows/rodirect3d9] ";
    const std::string ex = "f[orrery/orrery/source/windows/rodirect3d9ex] ";
    // The step the fault hits: creating the device (SetTargetRect), a draw,
    // a resize (SetTargetRect), a draw with a new overlay.
    enum step { create, draw, resize, overlay };
    // Each row names the call that faults, the step that reaches it, the text that must be logged
    // and the result of the step. Only the CreatePixelShader row expects 1, since the presenter
    // can go on without shaders.
    const struct {
        PresenterMaker maker;
        const char* call;
        step at;
        std::string logged;
        int32_t result;
    } rows[] = {
        {&MakeD3d9Presenter, "IDirect3D9::CreateDevice", create,
         "SafeCreateDevice() occur an exception! " + nine + "l[118]", 0},
        {&MakeD3d9Presenter, "IDirect3DDevice9::CreatePixelShader", create,
         "SafeCreatePixelShader() occur an exception! " + nine + "l[94]", 1},
        {&MakeD3d9Presenter, "IDirect3DDevice9::DrawPrimitiveUP", draw,
         "SafeDrawPrimitiveUP() occur an exception! " + nine + "l[100]", 0},
        {&MakeD3d9Presenter, "IDirect3DDevice9::Present", draw, "SafePresent() occur an exception! " + nine + "l[112]",
         0},
        {&MakeD3d9Presenter, "IDirect3DTexture9::LockRect", draw,
         "SafeLockRect() occur an exception! " + nine + "l[124]", 0},
        {&MakeD3d9Presenter, "IDirect3DDevice9::Reset", resize, "SafeReset() occur an exception! " + nine + "l[106]",
         0},
        {&MakeD3d9ExPresenter, "IDirect3D9Ex::CreateDeviceEx", create,
         "SafeCreateDeviceEx() occur an exception! " + ex + "l[26]", 0},
        {&MakeD3d9ExPresenter, "IDirect3DDevice9Ex::ResetEx", resize,
         "SafeResetEx() occur an exception! " + ex + "l[32]", 0},
        {&MakeD3d9ExPresenter, "IDirect3DDevice9Ex::PresentEx", draw,
         "SafePresentEx() occur an exception! " + ex + "l[38]", 0},
        {&MakeD3d9ExPresenter, "IDirect3DDevice9::UpdateTexture", overlay,
         "SafeUpdateTexture() occur an exception! " + ex + "l[50]", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.call);
        presenters_.clear();
        for (win::hwnd w : windows_) win::destroy_window(w);
        windows_.clear();
        // The create rows leave the target unset, so the device is not made before the fault is
        // armed. The others get a working device here.
        CRenderObject* p = Open(r.maker, 0, 32, 32, r.at != create);
        ASSERT_NE(p, nullptr);
        // A resize needs a device that is already drawing, and the overlay row needs a frame that
        // is already uploaded, so that the faulting UpdateTexture is the overlay's. The plain draw
        // rows skip this, because their fault belongs to the first frame.
        if (r.at == resize || r.at == overlay) {
            ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
        }
        // The fault and the log capture start only now, after the preparation, so the logged text
        // belongs to the step under test.
        gpu::machine_model m = gpu::get_machine_model();
        m.faults = {{r.call, gpu::E_FAIL, true, 1}};
        gpu::scoped_machine_model scoped(m);
        log_capture log;
        int32_t result = -1;
        if (r.at == create || r.at == resize) {
            // The new size must differ from the 32 x 32 the presenter was opened with, or there
            // would be no reason to reset the device. The window is resized first and the target
            // follows it.
            const int32_t size = r.at == resize ? 24 : 32;
            if (r.at == resize) win::set_window_pos(windows_[0], nullptr, 0, 0, size, size, win::SWP_NOZORDER);
            const OrreryRect target = R(0, 0, size, size);
            result = p->SetTargetRect(&target);
        } else {
            RenderOverlayDesc o;
            o.bitmap = bitmap;
            o.x1 = 2, o.y1 = 2, o.x2 = 6, o.y2 = 6;
            if (r.at == overlay) p->SetPic(1, &o);
            result = p->Draw(&frame, nullptr, 0, nullptr);
        }
        EXPECT_EQ(result, r.result);
        EXPECT_TRUE(log.Has(r.logged)) << (log.lines.empty() ? std::string("nothing logged") : log.lines[0]);
        // This selects the CreatePixelShader row: SetTargetRect succeeded, so the fault has to
        // show in the missing shader path.
        if (r.at == create && r.result == 1) {
            EXPECT_FALSE(static_cast<CRenderObject_Direct3D9*>(p)->HasShaderPath());
        }
    }
    // The presenters go before the bitmap, which the last row's overlay still refers to.
    presenters_.clear();
    gdi::delete_object(bitmap);
}

// Overlays (a 24-bit one at alpha 128, a premultiplied 32-bit one anchored
// right, a hidden one) over the frame and on Redraw's background, with the
// shaders and on the fixed-function path, as the Direct3D 11 presenter
// shows them.
TEST_F(D3d9Presenter, OverlaysAndRedrawAsTheDirect3D11Presenter) {
    Picture pic(64, 64);
    // The values read as 0xAARRGGBB. The red bitmap has no alpha of its own and gets its
    // transparency from the descriptor's alpha of 128. The green one is premultiplied: alpha 0x80
    // with green already scaled to 0x80.
    gdi::hbitmap red = MakeBitmap(24, 4, 4, 0x00FF0000);
    gdi::hbitmap green = MakeBitmap(32, 4, 4, 0x80008000);
    RenderOverlayDesc a;
    a.bitmap = red;
    a.x1 = 2, a.y1 = 34, a.x2 = 9, a.y2 = 41;
    a.alpha = 128;
    RenderOverlayDesc b;
    b.bitmap = green;
    b.flags = 1 | 2;
    b.x1 = 9, b.x2 = 2, b.y1 = 20, b.y2 = 27;
    RenderOverlayDesc hidden = a;
    hidden.flags = kOverlayHidden;
    hidden.x1 = 40, hidden.x2 = 47;
    for (bool shaders : {true, false}) {
        SCOPED_TRACE(shaders ? "shaders" : "fixed function");
        // Both presenters open under the same model, but the lowered shader version touches only
        // the Direct3D 9 capabilities, so the Direct3D 11 presenter serves as the reference in
        // both passes.
        gpu::machine_model m = gpu::default_machine_model();
        if (!shaders) m.adapters[0].d3d9.ps_major = 1;
        gpu::scoped_machine_model scoped(m);
        presenters_.clear();
        for (win::hwnd w : windows_) win::destroy_window(w);
        windows_.clear();
        CRenderObject* d3d9 = Open(&MakeD3d9Presenter, 0, 64, 64);
        CRenderObject* d3d11 = Open(&MakeD3d11Presenter, 100, 64, 64);
        ASSERT_TRUE(d3d9 && d3d11);
        EXPECT_EQ(static_cast<CRenderObject_Direct3D9*>(d3d9)->HasShaderPath(), shaders);
        // Limited range: what the fixed-function path shows whatever the frame says.
        const RenderFrameDesc frame = pic.Frame(presfmt::i420, 1);
        for (CRenderObject* p : {d3d9, d3d11}) {
            p->SetPic(1, &a);
            p->SetPic(2, &b);
            p->SetPic(3, &hidden);
            ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
        }
        // Window 0 is the Direct3D 9 presenter and window 1 the Direct3D 11 one. Frames are
        // compared on interior pixels only, because chroma filtering differs at block edges. The
        // redrawn background is flat, so there each pixel counts.
        auto compare = [&](const char* what, bool interior_only) {
            win::surface ours = Shown(0);
            const win::surface theirs = Shown(1);
            int worst = 0;
            for (int32_t y = 0; y < 64; ++y)
                for (int32_t x = 0; x < 64; ++x)
                    if (!interior_only || Picture::Interior(x, y))
                        worst = std::max(worst, MaxDiff(ours.pixel(x, y), theirs.pixel(x, y)));
            // Without shaders the driver's fixed-point limited-range conversion
            // (libyuv's) stands against the float programs: within 3.
            EXPECT_LE(worst, shaders ? 2 : 3) << what;
            return ours;
        };
        const win::surface drawn = compare("frame and overlays", true);
        EXPECT_LE(MaxDiff(drawn.pixel(43, 43), pic.At(43, 43, true)), 2) << "the hidden overlay is not drawn";
        for (CRenderObject* p : {d3d9, d3d11}) {
            // The background colour is given with red in the lowest byte, as in a COLORREF, while
            // pixels read back have blue there. Hence 0x00203040 must show as 0x403020.
            p->SetBgClr(0x00203040);
            ASSERT_EQ(p->Redraw(), 1);
        }
        const win::surface redrawn = compare("redraw", false);
        EXPECT_EQ(redrawn.pixel(30, 30) & 0xFFFFFF, 0x403020u);
        // The point (5, 37) lies inside the red overlay, which spans x 2 to 9 and y 34 to 41.
        // Redraw must therefore draw the overlays again over the background, not just clear the
        // window.
        EXPECT_NE(redrawn.pixel(5, 37) & 0xFFFFFF, 0x403020u) << "the overlay is there";
    }
    presenters_.clear();
    gdi::delete_object(red);
    gdi::delete_object(green);
}

// 9Ex: an overlay whose size the device takes as it is reaches its texture
// straight from the caller's pixels (a system-memory texture over them, no
// copy); one the device rounds up is copied into a staging texture first.
// Both show their colour.
TEST_F(D3d9Presenter, ExOverlaysOfAcceptableSizeUploadFromTheCallersPixels) {
    Picture pic(32, 32);
    const RenderFrameDesc frame = pic.Frame(presfmt::i420);
    // The 24-bit row is there because its rows are padded, 20 bytes for 18 of pixels, and it must
    // still go up in place. On the power-of-two device neither 6 nor 3 is an acceptable size, so
    // that row has to take the copy.
    const struct {
        const char* what;
        int32_t bits, w, h;
        bool pow2_device;
        bool in_place;
    } rows[] = {{"32-bit 4 x 4", 32, 4, 4, false, true},
                {"24-bit 6 x 3", 24, 6, 3, false, true},
                {"6 x 3 on a power-of-two device", 32, 6, 3, true, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        gpu::machine_model m = gpu::default_machine_model();
        m.adapters[0].d3d9.pow2 = r.pow2_device;
        gpu::scoped_machine_model scoped(m);
        presenters_.clear();
        for (win::hwnd w : windows_) win::destroy_window(w);
        windows_.clear();
        auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9ExPresenter, 0, 32, 32));
        ASSERT_NE(p, nullptr);
        gdi::hbitmap bitmap = MakeBitmap(r.bits, r.w, r.h, 0xFF2040C0);
        ASSERT_NE(bitmap, nullptr);
        RenderOverlayDesc overlay;
        overlay.bitmap = bitmap;
        // The bitmap is stretched to 12 x 12 pixels. Its colour is uniform, so scaling cannot
        // change the value found at the centre, (8, 8).
        overlay.x1 = 2, overlay.y1 = 2, overlay.x2 = 14, overlay.y2 = 14;
        p->SetPic(1, &overlay);
        ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
        // The texture is asked for after the draw, since the draw is what uploads the overlay. The
        // index 1 is the one given to SetPic.
        gpu::IDirect3DTexture9* texture = p->OverlayTexture(1);
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(gpu::d3d9_updated_from_caller_pixels(texture), r.in_place);
        EXPECT_LE(MaxDiff(Shown(0).pixel(8, 8), 0x2040C0), 1);
        // The overlay's pixels may be in use in place, so the presenter is destroyed before the
        // bitmap that owns them.
        presenters_.clear();
        gdi::delete_object(bitmap);
    }
}

// Picture textures take their rows through the converter the caller names:
// what it writes is what the texture holds, a status of 1 fails the creation
// with nothing made, and only the plain copy lets the 9Ex presenter use the
// caller's pixels in place.
namespace picture_rows {
// A row converter is a plain function without a context argument, so what it was called with is
// recorded in globals. The test resets the call count for each row and reads the sizes only when a
// call was made.
int g_calls = 0;
uint32_t g_width = 0, g_height = 0;
// Each pixel's bytes inverted, alpha kept.
void Invert(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, uint32_t w, uint32_t h, int32_t* status) {
    // For the pixel 0x80102030 the bytes 30, 20, 10 become CF, DF, EF and alpha stays 80, giving
    // the 0x80EFDFCF the table expects. Row offsets are computed in signed 64 bits, so a negative
    // stride would also work.
    ++g_calls;
    g_width = w, g_height = h;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k) {
                const uint8_t b = src[int64_t{y} * ss + x * 4 + k];
                dst[int64_t{y} * ds + x * 4 + k] = k == 3 ? b : static_cast<uint8_t>(255 - b);
            }
    *status = 0;
}
// The call is counted, so the test can tell a converter that ran and failed from a creation
// refused before any conversion, as with the null converter.
void Fail(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* status) {
    ++g_calls;
    *status = 1;
}
}  // namespace picture_rows

TEST_F(D3d9Presenter, PictureTexturesTakeTheirRowsThroughTheNamedConverter) {
    using picture_rows::g_calls;
    // A converter is called once for the whole picture, not once per row, hence the counts of 1.
    // RowCvt_RGB32 does not touch the counter, so its rows expect 0 calls.
    const struct {
        const char* what;
        PresenterMaker maker;
        CRenderObject_Direct3D9::PictureRowConverter convert;
        bool made;
        int calls;
        uint32_t first;  // the texture's first pixel (BGRA) when made
        bool in_place;
    } rows[] = {
        {"9, plain copy", &MakeD3d9Presenter, &RowCvt_RGB32, true, 0, 0x80102030u, false},
        {"9, inverting converter", &MakeD3d9Presenter, &picture_rows::Invert, true, 1, 0x80EFDFCFu, false},
        {"9, failing converter", &MakeD3d9Presenter, &picture_rows::Fail, false, 1, 0, false},
        {"9Ex, plain copy in place", &MakeD3d9ExPresenter, &RowCvt_RGB32, true, 0, 0x80102030u, true},
        {"9Ex, inverting converter", &MakeD3d9ExPresenter, &picture_rows::Invert, true, 1, 0x80EFDFCFu, false},
        {"9Ex, failing converter", &MakeD3d9ExPresenter, &picture_rows::Fail, false, 1, 0, false},
        {"9Ex, no converter", &MakeD3d9ExPresenter, nullptr, false, 0, 0, false},
    };
    std::vector<uint32_t> pixels(4 * 4, 0x80102030u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        presenters_.clear();
        for (win::hwnd w : windows_) win::destroy_window(w);
        windows_.clear();
        auto* p = static_cast<CRenderObject_Direct3D9*>(Open(r.maker, 0, 32, 32));
        ASSERT_NE(p, nullptr);
        // Open has set the target, so the device exists already; CreatePictureTexture has one to
        // create the texture on.
        ASSERT_NE(p->Device(), nullptr);
        g_calls = 0;
        gpu::IDirect3DTexture9* texture = nullptr;
        gpu::D3DSURFACE_DESC desc;
        // The source stride is 16 bytes: four pixels of four bytes.
        const bool made = p->CreatePictureTexture(4, 4, r.convert, reinterpret_cast<const uint8_t*>(pixels.data()), 16,
                                                  true, &texture, &desc);
        EXPECT_EQ(made, r.made);
        EXPECT_EQ(g_calls, r.calls);
        if (!r.made) {
            // The pointer started as null and must still be null, so after a failed creation there
            // is nothing to release.
            EXPECT_EQ(texture, nullptr);
            continue;
        }
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(desc.Width, 4u);
        EXPECT_EQ(desc.Format, gpu::D3DFMT_A8R8G8B8);
        if (r.calls > 0) {
            EXPECT_EQ(picture_rows::g_width, 4u);
            EXPECT_EQ(picture_rows::g_height, 4u);
        }
        // The question is put to the 9Ex presenter alone, the one that can use the caller's memory
        // directly. With the inverting converter it must not, since the texture would then hold
        // the unconverted pixels.
        if (r.maker == &MakeD3d9ExPresenter) {
            EXPECT_EQ(gpu::d3d9_updated_from_caller_pixels(texture), r.in_place);
        }
        const std::vector<uint8_t> bytes = gpu::d3d9_texture_bytes(texture, 0);
        ASSERT_GE(bytes.size(), 4u);
        uint32_t first = 0;
        std::memcpy(&first, bytes.data(), 4);
        EXPECT_EQ(first, r.first);
        // The caller owns the returned texture and releases it before the next row destroys the
        // presenter and its device.
        texture->Release();
    }
}

// The downscale program for shrink ratios strictly between 1 and 4 (with
// high-quality scaling on), drawing as the Direct3D 11 presenter's.
TEST_F(D3d9Presenter, DownscaleRowsAndTheDirect3D11Presenter) {
    // The target is 64 x 36, so the first picture shrinks by exactly 2 in both directions and the
    // second by exactly 4. The second thus sits on the excluded upper bound and must not use the
    // program even with high quality on.
    Picture big(128, 72), bigger(256, 144);
    PresenterOptions options;
    options.custom_downscale = 1;
    auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 64, 36, true, options));
    auto* d3d11 = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 100, 64, 36, true, options));
    ASSERT_TRUE(p && d3d11);
    const struct {
        const Picture* pic;
        int32_t high_quality;
        bool used;
    } rows[] = {{&big, 1, true}, {&big, 0, false}, {&bigger, 1, false}};
    for (const auto& r : rows) {
        const RenderFrameDesc frame = r.pic->Frame(presfmt::i420);
        // The whole picture is marked dirty, since the rows reuse the same presenters and each
        // frame may be a new one to them.
        const OrreryRect all = R(0, 0, r.pic->w, r.pic->h);
        p->SetHighQualityScaling(r.high_quality);
        d3d11->SetHighQualityScaling(r.high_quality);
        ASSERT_EQ(p->Draw(&frame, &all, 1, nullptr), 1);
        ASSERT_EQ(d3d11->Draw(&frame, &all, 1, nullptr), 1);
        EXPECT_EQ(p->UsedDownscale(), r.used) << r.pic->w << " " << r.high_quality;
        EXPECT_EQ(d3d11->UsedCustomDownscale(), r.used);
        const win::surface ours = Shown(0), theirs = Shown(1);
        int worst = 0;
        // No interior filter here: both presenters are held to the same result over the whole
        // target, block edges included.
        for (int32_t y = 0; y < 36; ++y)
            for (int32_t x = 0; x < 64; ++x) worst = std::max(worst, MaxDiff(ours.pixel(x, y), theirs.pixel(x, y)));
        EXPECT_LE(worst, 2) << r.pic->w << " " << r.high_quality;
    }
}

// Luma doubling: once per uploaded frame, only when enlarged and asked for,
// never while a cursor is drawn through the intermediate target nor on a
// device without dynamic textures; the picture as the Direct3D 11
// presenter's doubling draws it.
TEST_F(D3d9Presenter, LumaDoublingOncePerUploadedFrame) {
    Picture pic(64, 36);
    PresenterOptions options;
    // Doubling has to be asked for twice, here when the presenter is made and again in each frame.
    // Clearing the frame's flag is enough to stop it, as shown further down.
    options.luma_doubling = 1;
    gpu::machine_model m = gpu::get_machine_model();
    // This is set before the presenters are opened, so the Direct3D 11 one has to do its doubling
    // without this program.
    m.unbuildable_programs = {"orrery.d3d11.cs.upsample"};
    gpu::scoped_machine_model scoped(m);
    auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 128, 72, true, options));
    auto* d3d11 = static_cast<CRenderObject_Direct3D11*>(Open(&MakeD3d11Presenter, 200, 128, 72, true, options));
    ASSERT_TRUE(p && d3d11);
    RenderFrameDesc frame = pic.Frame(presfmt::i420);
    frame.luma_doubling = 1;
    // Naming the whole frame as dirty makes a draw count as an upload; a draw with no rectangles
    // repeats the last frame. The counter therefore goes 1, 1, 2 over the first three draws.
    const OrreryRect all = R(0, 0, 64, 36);
    ASSERT_EQ(p->Draw(&frame, &all, 1, nullptr), 1);
    ASSERT_EQ(d3d11->Draw(&frame, &all, 1, nullptr), 1);
    EXPECT_TRUE(p->UsedDoubling());
    EXPECT_EQ(p->Doublings(), 1);
    const win::surface ours = Shown(0), theirs = Shown(1);
    int worst = 0;
    for (int32_t y = 0; y < 72; ++y)
        for (int32_t x = 0; x < 128; ++x) worst = std::max(worst, MaxDiff(ours.pixel(x, y), theirs.pixel(x, y)));
    EXPECT_LE(worst, 2);
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(p->UsedDoubling());
    EXPECT_EQ(p->Doublings(), 1) << "no new frame: the last doubled luma again";
    ASSERT_EQ(p->Draw(&frame, &all, 1, nullptr), 1);
    EXPECT_EQ(p->Doublings(), 2);
    frame.luma_doubling = 0;
    ASSERT_EQ(p->Draw(&frame, &all, 1, nullptr), 1);
    EXPECT_FALSE(p->UsedDoubling());
    frame.luma_doubling = 1;
    // The masks are left at zero, because only the presence of a cursor matters here, not its
    // look.
    uint8_t mask[8] = {}, bits[8] = {};
    RenderCursorShape shape;
    shape.width = 8, shape.height = 8, shape.row_bytes = 1, shape.bits_pixel = 1;
    shape.and_mask = mask, shape.xor_bits = bits;
    const OrreryRect at = R(0, 0, 8, 8);
    p->SetCursor(&shape, &at);
    const int32_t space[2] = {64, 36};
    ASSERT_EQ(p->Draw(&frame, &all, 1, space), 1);
    EXPECT_FALSE(p->UsedDoubling()) << "a cursor draws the frame 1:1 into the intermediate target";
    // The cursor is removed so that it cannot affect what follows.
    p->DelCursor();

    // This starts from the model in force, so the disabled program stays disabled, and the two
    // guards unwind in reverse order. The frame still asks for doubling, so the missing dynamic
    // textures are the only thing that can prevent it.
    gpu::machine_model no_dynamic = gpu::get_machine_model();
    no_dynamic.adapters[0].d3d9.dynamic_textures = false;
    gpu::scoped_machine_model without(no_dynamic);
    auto* q = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 128, 72, true, options));
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->Draw(&frame, &all, 1, nullptr), 1) << "drawn, without doubling";
    EXPECT_FALSE(q->UsedDoubling());
    EXPECT_EQ(q->Doublings(), 0);
}

// Frames the presenter cannot take fail the draw cleanly: an unlisted
// format, a picture larger than the device's textures, a lock without bits.
TEST_F(D3d9Presenter, BadFramesFailCleanly) {
    Picture pic(64, 64);
    auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 64, 64));
    ASSERT_NE(p, nullptr);
    RenderFrameDesc imc = pic.Frame(presfmt::i420);
    // The data stays a valid I420 picture; only the format number is changed, so the refusal rests
    // on the format alone.
    imc.format = presfmt::imc1;
    EXPECT_EQ(p->Draw(&imc, nullptr, 0, nullptr), 0);
    {
        gpu::machine_model m = gpu::default_machine_model();
        // The limit of 32 is below the 64 x 64 picture but does not stop the device from being
        // made: Open still expects SetTargetRect to succeed, and only the draw fails.
        m.adapters[0].d3d9.max_texture_width = m.adapters[0].d3d9.max_texture_height = 32;
        gpu::scoped_machine_model scoped(m);
        auto* small = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 64, 64));
        ASSERT_NE(small, nullptr);
        const RenderFrameDesc frame = pic.Frame(presfmt::i420);
        EXPECT_EQ(small->Draw(&frame, nullptr, 0, nullptr), 0);
    }
    gpu::machine_model m = gpu::default_machine_model();
    // S_FALSE counts as success for an HRESULT, so a test for failure alone would let this lock
    // through. The presenter has to notice that no bits came back and fail the draw before it
    // writes any rows.
    m.faults = {{"IDirect3DTexture9::LockRect", gpu::S_FALSE, false, -1}};
    gpu::scoped_machine_model scoped(m);
    auto* no_bits = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 64, 64));
    ASSERT_NE(no_bits, nullptr);
    const RenderFrameDesc frame = pic.Frame(presfmt::nv12);
    EXPECT_EQ(no_bits->Draw(&frame, nullptr, 0, nullptr), 0);
}

// The monochrome cursor's table through the intermediate target: AND 0 /
// XOR 1 white, AND 1 / XOR 1 black (not inverted), AND 0 / XOR 0 black,
// AND 1 / XOR 0 transparent.
TEST_F(D3d9Presenter, MonochromeCursorTable) {
    Picture pic(32, 32);
    const RenderFrameDesc frame = pic.Frame(presfmt::i420);
    auto* p = static_cast<CRenderObject_Direct3D9*>(Open(&MakeD3d9Presenter, 0, 32, 32));
    ASSERT_NE(p, nullptr);
    // 8 x 8; columns 0-1: AND 0 XOR 1; 2-3: AND 1 XOR 1; 4-5: AND 0 XOR 0; 6-7: AND 1 XOR 0.
    uint8_t and_mask[16], xor_bits[16];
    // Read from the high bit, 0x33 is 00110011 and 0xF0 is 11110000, which gives the column pairs
    // listed above. Eight pixels need one byte; the second byte of each row is padding to the
    // two-byte stride and stays zero.
    for (int r = 0; r < 8; ++r) {
        and_mask[2 * r] = 0x33, and_mask[2 * r + 1] = 0;
        xor_bits[2 * r] = 0xF0, xor_bits[2 * r + 1] = 0;
    }
    RenderCursorShape shape;
    shape.id = 3;
    shape.width = 8;
    shape.height = 8;
    shape.row_bytes = 2;
    shape.bits_pixel = 1;
    shape.and_mask = and_mask;
    shape.xor_bits = xor_bits;
    // The cursor stands at (8, 8) at its own size, so column c appears at x = 8 + c. The pixels
    // read below, at x 8, 10, 12 and 14, are the first column of each pair.
    const OrreryRect at = R(8, 8, 8, 8);
    p->SetCursor(&shape, &at);
    const int32_t space[2] = {32, 32};
    ASSERT_EQ(p->Draw(&frame, nullptr, 0, space), 1);
    // Without this, a cursor put on screen some other way could satisfy the colour checks and
    // leave the intermediate path untested.
    EXPECT_TRUE(p->HasIntermediate());
    const win::surface shown = Shown(0);
    EXPECT_EQ(shown.pixel(8, 10) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(shown.pixel(10, 10) & 0xFFFFFF, 0x000000u);
    EXPECT_EQ(shown.pixel(12, 10) & 0xFFFFFF, 0x000000u);
    EXPECT_LE(MaxDiff(shown.pixel(14, 10), pic.At(14, 10)), 2) << "transparent";
}

}  // namespace
