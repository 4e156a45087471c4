// The renderer's present modes on a headless window: drawing on the
// delivering thread (0), on the window's thread from its paint handling (1)
// and on the shared task worker (2), and mode changes while frames arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/window_pos.h"
#include "compat/window/queue.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/render/render_bitmaps.h"
#include "orrery/orrery/source/render/video_renderer.h"
#include "tests/compat/window/window_test_util.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"

using namespace Orrery;
using namespace render_fakes;
namespace win = compat::win;

namespace {

constexpr const char* kClass = "VantorPresentModes";
std::atomic<IVideoRenderer*> g_renderer{nullptr};

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) {
    if (m == win::WM_PAINT) {
        { win::paint_session validate(w); }
        if (IVideoRenderer* r = g_renderer.load()) r->Redraw();
        return 0;
    }
    return win::def_window_proc(w, m, wp, lp);
}

// A grey I420 frame of luma `y`.
com_ptr<IContainer> grey(int32_t w, int32_t h, uint8_t y) {
    const uint32_t bytes = static_cast<uint32_t>(w * h * 3 / 2);
    auto buffer = make_buffer(bytes);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memset(data, y, static_cast<size_t>(w) * h);
    std::memset(data + w * h, 128, static_cast<size_t>(w) * h / 2);
    return make_frame(kFormatI420, w, h, buffer.get());
}

class size_log final : public IVideoSizeChangeSink {
public:
    void OnVideoSizeChanged(const int32_t o[2], const int32_t n[2]) override {
        calls.push_back({o[0], o[1], n[0], n[1]});
    }
    std::vector<std::array<int32_t, 4>> calls;
};

class PresentModes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
        CContent::Instance(0)->Init();
    }
    static void TearDownTestSuite() { CContent::Instance(0)->Uninit(); }
    void SetUp() override {
        window_ = win::create_window(0, kClass, u"modes", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 64, 36, nullptr,
                                     nullptr);
        ASSERT_NE(window_, nullptr);
        ASSERT_EQ(CreateVideoRenderer(window_, 0, &sizes_, renderer_.put()), err::ok);
        void* raw = nullptr;
        ASSERT_EQ(renderer_->QueryInterface(IID_IVideoRendererWin, &raw), err::ok);
        win_.attach(static_cast<IVideoRendererWin*>(raw));
        g_renderer = renderer_.get();
    }
    void TearDown() override {
        g_renderer = nullptr;
        win_.reset();
        renderer_.reset();
        win::destroy_window(window_);
        window_test::pump();
    }
    // The luma-grey level the window shows at its centre (the red byte).
    int shown() {
        win::surface s;
        if (!win::read_window_pixels(window_, s) || s.empty()) return -1;
        return static_cast<int>((s.pixel(32, 18) >> 16) & 0xFF);
    }
    uint32_t frames() {
        com_ptr<IVideoStatistics> stats;
        void* raw = nullptr;
        renderer_->QueryInterface(IID_IVideoStatistics, &raw);
        stats.attach(static_cast<IVideoStatistics*>(raw));
        uint32_t n = 0;
        stats->GetFrameCount(&n);
        return n;
    }

    win::hwnd window_ = nullptr;
    size_log sizes_;
    com_ptr<IVideoRenderer> renderer_;
    com_ptr<IVideoRendererWin> win_;
};

// Limited-range luma 50 and 200 come out as grey 40 and 214.
constexpr int kDark = 40, kLight = 214;

TEST_F(PresentModes, ModeZeroDrawsOnTheDeliveringThread) {
    ASSERT_EQ(renderer_->Receive(grey(64, 36, 200).get()), err::ok);
    EXPECT_NEAR(shown(), kLight, 2);
    ASSERT_EQ(sizes_.calls.size(), 1u);
    EXPECT_EQ(sizes_.calls[0], (std::array<int32_t, 4>{0, 0, 64, 36}));
}

TEST_F(PresentModes, ModeOneDrawsOnlyTheNewestFrameWhenTheWindowPaints) {
    ASSERT_EQ(win_->SetPresentMode(1), err::ok);
    ASSERT_EQ(renderer_->Receive(grey(32, 18, 50).get()), err::ok);
    ASSERT_EQ(renderer_->Receive(grey(64, 36, 200).get()), err::ok);
    EXPECT_EQ(frames(), 2u);
    EXPECT_TRUE(sizes_.calls.empty());  // nothing drawn before the paint
    window_test::pump();
    EXPECT_NEAR(shown(), kLight, 2);
    // The first frame never reached the window: one size change, from nothing.
    ASSERT_EQ(sizes_.calls.size(), 1u);
    EXPECT_EQ(sizes_.calls[0], (std::array<int32_t, 4>{0, 0, 64, 36}));
}

// The window grows after its last frame, and its paint came before the
// renderer learned the new size (another thread held the renderer, or no
// paint followed the size at all): the renderer must have the picture drawn
// again at the new size, or a still picture stays drawn at the old one.
TEST_F(PresentModes, ANewSizeIsDrawnEvenWhenThePaintCameBeforeIt) {
    ASSERT_EQ(renderer_->Receive(grey(64, 36, 200).get()), err::ok);
    ASSERT_TRUE(win::set_window_pos(window_, nullptr, 0, 0, 128, 72, win::SWP_NOMOVE | win::SWP_NOZORDER));
    window_test::pump();  // a paint, if any, draws at the old size
    ASSERT_EQ(win_->OnSize(), err::ok);
    window_test::pump();
    win::surface s;
    ASSERT_TRUE(win::read_window_pixels(window_, s));
    ASSERT_EQ(s.width(), 128);
    // Outside the old 64x36 area, inside the picture fitted to 128x72.
    EXPECT_NEAR(static_cast<int>((s.pixel(100, 60) >> 16) & 0xFF), kLight, 2);
}

TEST_F(PresentModes, ModeTwoDrawsOnTheTaskWorker) {
    ASSERT_EQ(win_->SetPresentMode(2), err::ok);
    int32_t mode = -1;
    win_->GetPresentMode(&mode);
    EXPECT_EQ(mode, 2);
    ASSERT_EQ(renderer_->Receive(grey(64, 36, 50).get()), err::ok);
    EXPECT_TRUE(window_test::wait_until([&] { return std::abs(shown() - kDark) <= 2; }));
    EXPECT_EQ(win_->SetPresentMode(3), static_cast<ErrorCode>(0x80000003));
}

TEST_F(PresentModes, ModeChangesWhileFramesArriveDoNotDeadlock) {
    constexpr int kFrames = 300;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i) {
            renderer_->Receive(grey(64, 36, i % 2 ? 50 : 200).get());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        done = true;
    });
    for (int i = 0; !done; ++i) {
        win_->SetPresentMode(i % 3);
        window_test::pump();
    }
    producer.join();
    win_->SetPresentMode(0);
    EXPECT_EQ(frames(), static_cast<uint32_t>(kFrames));
    renderer_->Receive(grey(64, 36, 50).get());
    EXPECT_NEAR(shown(), kDark, 2);
}

TEST_F(PresentModes, LeavingModeTwoWhileATaskWaitsToDraw) {
    // The task waits for the renderer lock while the mode change takes it:
    // the change must not wait for the task with the lock held.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(win_->SetPresentMode(2), err::ok);
        renderer_->Lock();
        renderer_->Receive(grey(64, 36, round % 2 ? 50 : 200).get());  // the task starts and waits
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::thread change([&] { win_->SetPresentMode(0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        renderer_->Unlock();
        change.join();
        int32_t mode = -1;
        win_->GetPresentMode(&mode);
        EXPECT_EQ(mode, 0);
    }
}

TEST_F(PresentModes, OverlayPicturesComeFromBitmaps) {
    // A 4 x 4 opaque red bitmap (premultiplied, so opaque stays red).
    std::vector<uint32_t> red(16, 0xFFFF0000u);
    HBITMAP bitmap = CreateBitmapFromPackedPixels32(red.data(), 4, 4);
    ASSERT_NE(bitmap, nullptr);
    RenderPicDesc desc;
    desc.bitmap = bitmap;
    desc.left = 30, desc.top = 16, desc.right = 33, desc.bottom = 19;
    EXPECT_EQ(renderer_->AddOverlayPic(7, nullptr), static_cast<ErrorCode>(0x80000003));
    RenderPicDesc empty;
    EXPECT_EQ(renderer_->AddOverlayPic(7, &empty), static_cast<ErrorCode>(0x80000003));
    ASSERT_EQ(renderer_->AddOverlayPic(7, &desc), err::ok);
    RenderPicDesc back;
    EXPECT_EQ(renderer_->GetOverlayPic(7, &back), err::ok);
    EXPECT_EQ(back.right, 33);
    EXPECT_EQ(renderer_->GetOverlayPic(8, &back), 1);
    EXPECT_EQ(renderer_->GetUnderlayPic(7, &back), 1);
    ASSERT_EQ(renderer_->Receive(grey(64, 36, 50).get()), err::ok);
    win::surface s;
    ASSERT_TRUE(win::read_window_pixels(window_, s));
    EXPECT_EQ(s.pixel(31, 17) & 0xFFFFFF, 0xFF0000u);
    EXPECT_NEAR(static_cast<int>((s.pixel(10, 10) >> 16) & 0xFF), kDark, 2);
    renderer_->DelOverlayPic(7);
    renderer_->Redraw();
    ASSERT_TRUE(win::read_window_pixels(window_, s));
    EXPECT_NEAR(static_cast<int>((s.pixel(31, 17) >> 16) & 0xFF), kDark, 2);
    compat::win::gdi::delete_object(bitmap);
}

}  // namespace
