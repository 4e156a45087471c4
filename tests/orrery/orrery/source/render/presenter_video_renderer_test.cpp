// The window renderer over a per-window presenter: each choice of the render
// setting "presenter" makes its presenter through the factories and shows the
// graph's frames as libyuv converts them; a frame drawn off the window's
// thread shows once the window's paint handling redraws it.
#include "orrery/orrery/source/render/presenter_video_renderer.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_registry.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"

namespace {

using namespace Orrery;
namespace win = compat::win;

constexpr const char* kClass = "PresenterRendererTest";
win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

constexpr int32_t kW = 64, kH = 48;

// A limited-range I420 frame of the graph and libyuv's picture of it.
struct Picture {
    Picture() : buffer(render_fakes::make_buffer(kW * kH * 3 / 2)), argb(kW * kH) {
        uint8_t* y = nullptr;
        buffer->GetData(&y);
        uint8_t* u = y + kW * kH;
        uint8_t* v = u + kW * kH / 4;
        for (int32_t r = 0; r < kH; ++r)
            for (int32_t c = 0; c < kW; ++c) y[r * kW + c] = static_cast<uint8_t>(20 + (c * 3 + r * 2) % 200);
        for (int32_t r = 0; r < kH / 2; ++r)
            for (int32_t c = 0; c < kW / 2; ++c) {
                // Chroma moves slowly: the Direct3D presenters sample it
                // bilinearly, libyuv takes the nearest sample.
                u[r * (kW / 2) + c] = static_cast<uint8_t>(60 + c * 2);
                v[r * (kW / 2) + c] = static_cast<uint8_t>(200 - r * 2);
            }
        libyuv::I420ToARGB(y, kW, u, kW / 2, v, kW / 2, reinterpret_cast<uint8_t*>(argb.data()), kW * 4, kW, kH);
        frame = render_fakes::make_frame(kFormatI420, kW, kH, buffer.get());
        SetFrameInt_27A82BF8(frame.get(), 1);
    }
    com_ptr<IMemoryBuffer> buffer;
    com_ptr<IContainer> frame;
    std::vector<uint32_t> argb;
};

int MaxDiff(uint32_t a, uint32_t b) {
    int m = 0;
    for (int k = 0; k < 24; k += 8) m = std::max(m, std::abs(int((a >> k) & 0xFF) - int((b >> k) & 0xFF)));
    return m;
}

class PresenterRenderer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    void SetUp() override {
        window_ = win::create_window(0, kClass, u"video", win::WS_POPUP | win::WS_VISIBLE, 0, 0, kW, kH, nullptr,
                                     nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        if (renderer_) renderer_->Release();
        win::destroy_window(window_);
    }
    // The largest colour difference between the window and libyuv's picture.
    int Shown(const Picture& pic) {
        win::surface s;
        if (!win::read_window_pixels(window_, s) || s.width() != kW || s.height() != kH) return 1000;
        int m = 0;
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) m = std::max(m, MaxDiff(s.pixel(x, y), pic.argb[y * kW + x]));
        return m;
    }

    win::hwnd window_ = nullptr;
    IVideoRenderer* renderer_ = nullptr;
};

TEST_F(PresenterRenderer, EveryChoiceShowsTheFrameAsLibyuvAndRedrawsItAfterAClear) {
    struct Choice {
        int32_t choice;
        int32_t accelerated;
    };
    const Choice choices[] = {{presenterchoice::filters, 1}, {presenterchoice::luma, 1}, {presenterchoice::gdi, 0}};
    const Picture pic;
    for (const Choice& c : choices) {
        SCOPED_TRACE(testing::Message() << "choice " << c.choice);
        // The factories' own choice, as the renderer makes it.
        std::unique_ptr<CRenderObject> probe(CreateChosenPresenter(window_, nullptr, c.choice));
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(probe->IsAccelerated(), c.accelerated);
        probe.reset();

        ASSERT_EQ(CreatePresenterVideoRenderer(window_, c.choice, &renderer_), err::ok);
        ASSERT_NE(renderer_, nullptr);
        com_ptr<IVideoRendererWin> win_side;
        ASSERT_EQ(renderer_->QueryInterface(IID_IVideoRendererWin, win_side.put_void()), err::ok);
        EXPECT_EQ(win_side->OnSize(), err::ok);
        ASSERT_EQ(renderer_->Receive(pic.frame.get()), err::ok);
        EXPECT_LE(Shown(pic), 4);
        // A cleared picture shows the background; Redraw has nothing to bring back.
        const OrreryColor blue{0, 0, 255, 255};
        renderer_->SetBgClr(&blue);
        renderer_->ClearVideo();
        win::surface s;
        ASSERT_TRUE(win::read_window_pixels(window_, s));
        EXPECT_EQ(s.pixel(kW / 2, kH / 2) & 0xFFFFFF, 0x0000FFu);
        // The next frame shows, and a display change rebuilds the device for the redraw.
        ASSERT_EQ(renderer_->Receive(pic.frame.get()), err::ok);
        EXPECT_EQ(win_side->OnDisplayChange(), err::ok);
        EXPECT_EQ(renderer_->Redraw(), err::ok);
        EXPECT_LE(Shown(pic), 4);
        win_side.reset();
        renderer_->Release();
        renderer_ = nullptr;
    }
}

TEST_F(PresenterRenderer, AFrameDrawnOffTheWindowThreadShowsAtTheWindowsRedraw) {
    const Picture pic;
    ASSERT_EQ(CreatePresenterVideoRenderer(window_, presenterchoice::filters, &renderer_), err::ok);
    std::thread other([&] { renderer_->Receive(pic.frame.get()); });
    other.join();
    EXPECT_EQ(renderer_->Redraw(), err::ok);
    EXPECT_LE(Shown(pic), 4);
}

TEST_F(PresenterRenderer, RefusesWhatPresentersCannotDraw) {
    IVideoRenderer* out = reinterpret_cast<IVideoRenderer*>(1);
    EXPECT_EQ(CreatePresenterVideoRenderer(window_, presenterchoice::none, &out), err::failed);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CreatePresenterVideoRenderer(nullptr, presenterchoice::gdi, &out), err::invalid_argument);
    EXPECT_EQ(CreatePresenterVideoRenderer(window_, presenterchoice::gdi, nullptr), err::invalid_argument);

    struct Format {
        int32_t frame;
        int32_t presenter;
        uint32_t bottom_up;
    };
    const Format formats[] = {
        {kFormatI420, 4, 0}, {kFormatYV12, 5, 0}, {kFormatYUY2, 6, 0},  {kFormatUYVY, 7, 0},
        {kFormatNV12, 8, 0}, {kFormatBGRA32, 0, 0}, {kFormatNV21, -1, 0}, {kFormatRGB24, -1, 0},
        {kFormatI420A, -1, 0},
    };
    for (const Format& f : formats) {
        uint32_t bottom_up = 7;
        EXPECT_EQ(PresenterFormatOfFrame(f.frame, &bottom_up), f.presenter) << f.frame;
        EXPECT_EQ(bottom_up, f.bottom_up);
    }

    ASSERT_EQ(CreatePresenterVideoRenderer(window_, presenterchoice::gdi, &renderer_), err::ok);
    // NV21 is not drawn; an I420 frame whose buffer is short is not read.
    com_ptr<IMemoryBuffer> small = render_fakes::make_buffer(kW * kH);
    com_ptr<IContainer> nv21 = render_fakes::make_frame(kFormatNV21, kW, kH, small.get());
    EXPECT_EQ(renderer_->Receive(nv21.get()), err::failed);
    com_ptr<IContainer> short_i420 = render_fakes::make_frame(kFormatI420, kW, kH, small.get());
    EXPECT_EQ(renderer_->Receive(short_i420.get()), err::failed);
    EXPECT_EQ(renderer_->AddUnderlayPic(1, nullptr), err::not_implemented);
    // The lock a caller holds across calls is the one the calls take.
    ASSERT_EQ(renderer_->Lock(), err::ok);
    EXPECT_EQ(renderer_->Receive(nv21.get()), err::failed);
    EXPECT_EQ(renderer_->ClearVideo(), err::ok);
    EXPECT_EQ(renderer_->Unlock(), err::ok);
}

}  // namespace
