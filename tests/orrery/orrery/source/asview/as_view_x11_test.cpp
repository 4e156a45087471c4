// The application-sharing view drawing into a window of an Xvfb server that
// the test starts itself, through the GDI draw context: each present mode
// places a BGRA screen in a 1280 x 720 view as a libyuv-built picture does
// (ARGBScale into the destination, the background colour around it).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libyuv/scale_argb.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/render/draw_api_choice.h"
#include "tests/compat/window/xvfb_server.h"
#include "tests/orrery/orrery/source/asview/as_view_support.h"
#include "tests/orrery/orrery/source/asview/kqr_fake_support.h"
#include "tests/orrery/orrery/source/render/as_test_frames.h"
#include "tests/support/skip_or_fail.h"

using namespace Orrery;
using namespace asview_test;
namespace win = compat::win;

namespace {

// Host and view share this size, so the view covers the host and a pixel of the X window is the
// same pixel of the view.
constexpr int32_t kViewW = 1280, kViewH = 720;
constexpr const char* kClass = "VantorASViewX11Host";
const OrreryColor kBackground{40, 50, 60, 255};

window_test::xvfb g_server;
// Empty while the server is usable; otherwise the reason for which SetUp skips or fails each test.
std::string g_skip;

void pump() {
    win::msg m;
    while (win::peek_message(m, nullptr, 0, 0, win::PM_REMOVE)) win::dispatch_message(m);
}

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) {
    return win::def_window_proc(w, m, wp, lp);
}

// Finds the host among the root's direct children by its WM_CLASS, which carries the window class
// name. Returns 0 when there is none yet, so the caller can ask again.
Window find_x_window() {
    Display* d = g_server.display();
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XClassHint hint;
        if (XGetClassHint(d, children[i], &hint)) {
            if (hint.res_class && std::string(hint.res_class) == kClass) found = children[i];
            // Xlib allocates both strings of the hint and the list of children, and each has to be
            // freed separately.
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    if (children) XFree(children);
    return found;
}

// 0x00RRGGBB words of the X window's first w x h pixels.
std::vector<uint32_t> read_x(Window xw, int w, int h) {
    std::vector<uint32_t> out;
    XImage* image = XGetImage(g_server.display(), xw, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                              AllPlanes, ZPixmap);
    // An empty result means that the server gave no image; expect_shows sees the wrong size and
    // tries again.
    if (!image) return out;
    out.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = XGetPixel(image, x, y) & 0xFFFFFF;
    XDestroyImage(image);
    return out;
}

// The largest difference in any one channel, so that small errors in several channels do not add
// up.
int channel_diff(uint32_t a, uint32_t b) {
    int worst = 0;
    for (int s = 0; s < 24; s += 8)
        worst = std::max(worst, std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)));
    return worst;
}

// A smooth B, G, R, A picture: neighbouring pixels differ by less than 1 a
// step, so nearest, filtered and bilinear scaling agree within 2.
std::vector<uint8_t> smooth_bgra(int32_t w, int32_t h) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 4];
            // The steepest slope is 90 / 173, about 0.52 a pixel, and the values stay between 38
            // and 218, so the conversion to a byte never wraps.
            q[0] = static_cast<uint8_t>(128 + 90 * std::sin(x / 211.0) * std::cos(y / 173.0));
            q[1] = static_cast<uint8_t>(128 + 60 * std::sin(y / 230.0));
            q[2] = static_cast<uint8_t>(128 + 60 * std::cos(x / 260.0));
            q[3] = 255;
        }
    return p;
}

// The expected view: the background, and the picture scaled by libyuv into `dst`.
std::vector<uint32_t> expected_view(const std::vector<uint8_t>& bgra, int32_t w, int32_t h, const OrreryRect& dst) {
    std::vector<uint8_t> scaled(static_cast<size_t>(dst.width) * dst.height * 4);
    libyuv::ARGBScale(bgra.data(), w * 4, w, h, scaled.data(), dst.width * 4, dst.width, dst.height,
                      libyuv::kFilterBilinear);
    // Red in the high byte as in read_x: 40, 50, 60 becomes 0x28323C.
    const uint32_t bg = (uint32_t{kBackground.r} << 16) | (uint32_t{kBackground.g} << 8) | kBackground.b;
    std::vector<uint32_t> out(static_cast<size_t>(kViewW) * kViewH, bg);
    for (int32_t r = 0; r < dst.height; ++r)
        for (int32_t c = 0; c < dst.width; ++c) {
            uint32_t p;
            // On a little-endian machine the bytes B, G, R, A read as 0xAARRGGBB, and the mask
            // then removes alpha.
            std::memcpy(&p, &scaled[(static_cast<size_t>(r) * dst.width + c) * 4], 4);
            out[static_cast<size_t>(dst.y + r) * kViewW + dst.x + c] = p & 0xFFFFFF;
        }
    return out;
}

// Server, backend and window class are shared by the tests; host and view are made anew for each
// one.
class ASViewX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The server comes first, because the backend finds it through DISPLAY. If it does not
        // start, g_skip holds the reason and each test ends in SetUp.
        if (!g_server.start(g_skip)) return;
        ::setenv("DISPLAY", g_server.name().c_str(), 1);
        if (!win::select_backend(win::backend_choice::x11)) g_skip = "the window layer cannot reach the server";
        win::register_class({kClass, 0, &proc, 0});
        RegisterASViewElement();
        CContent::Instance(0)->Init();
    }
    static void TearDownTestSuite() {
        CContent::Instance(0)->Uninit();
        win::shutdown_backend();
        g_server.stop();
    }
    void SetUp() override {
        if (!g_skip.empty()) VANTOR_SKIP_OR_FAIL() << g_skip;
        ASSERT_NE(fake_kqr::api(), nullptr) << "libkqrshare.so beside the program";
        // No Direct3D makers, so the view created below has to take the GDI context.
        SetDirectDrawMakers(nullptr);  // GDI
        host_ = win::create_window(0, kClass, u"as view", win::WS_POPUP | win::WS_VISIBLE, 0, 0, kViewW, kViewH,
                                   nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(CreateASView(host_, 0, nullptr, view_.put()), err::ok);
        ASSERT_EQ(view_->SetWindowRect(0, 0, kViewW, kViewH), err::ok);
        view_->SetBgClr(&kBackground);
        // The host reaches the server asynchronously, so its X window is looked for repeatedly
        // while messages are pumped; XSync waits until the server has processed what was sent.
        ASSERT_TRUE(window_test::wait_for([&] {
            pump();
            XSync(g_server.display(), False);
            return (xw_ = find_x_window()) != 0;
        }));
    }
    void TearDown() override {
        view_.reset();
        // A skipped test never created a host.
        if (host_) win::destroy_window(host_);
        pump();
        RestoreDefaultDirectDrawMakers();
    }

    // Waits until the server shows `want` within ±2 per channel; reports the worst pixel.
    void expect_shows(const std::vector<uint32_t>& want) {
        int worst = 0, wx = 0, wy = 0;
        window_test::wait_for([&] {
            pump();
            XSync(g_server.display(), False);
            auto got = read_x(xw_, kViewW, kViewH);
            if (got.size() != want.size()) return false;
            // Starts afresh on each attempt, so the final report is about the last picture read
            // and not an earlier, half-drawn one.
            worst = 0;
            for (int y = 0; y < kViewH; ++y)
                for (int x = 0; x < kViewW; ++x) {
                    const size_t i = static_cast<size_t>(y) * kViewW + x;
                    const int d = channel_diff(got[i], want[i]);
                    if (d > worst) worst = d, wx = x, wy = y;
                }
            return worst <= 2;
        });
        EXPECT_LE(worst, 2) << "at " << wx << "," << wy;
    }

    win::hwnd host_ = nullptr;
    Window xw_ = 0;
    com_ptr<IASView> view_;
};

// A present mode, a screen size, the sharer's size where it matters, and the rectangle the picture
// must fill.
struct mode_case {
    const char* what;
    int32_t mode;
    int32_t w, h, ref_w, ref_h;
    OrreryRect dst;
};

TEST_F(ASViewX11, PresentModesPlaceTheScreenAsLibyuvDoes) {
    // Fitted: 720 / 450 = 1.6 gives 960 x 720, with (1280 - 960) / 2 = 160 columns on the left.
    // Presenter: at height 640 the width is 640 * 600 / 450 = 853, the origin (213, 40) with
    // halves dropped. Stretched ignores the proportions.
    const mode_case cases[] = {
        {"centred", 0, 640, 360, 0, 0, {320, 180, 640, 360}},
        {"stretched", 1, 640, 480, 0, 0, {0, 0, 1280, 720}},
        {"fitted", 2, 600, 450, 0, 0, {160, 0, 960, 720}},
        // The presenter: 4:3 below the limits, shown at the sharer's height
        // (640, under 720) and centred.
        {"presenter", 3, 600, 450, 1024, 640, {213, 40, 853, 640}},
    };
    int32_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(view_->SetPresentMode(c.mode, 0), err::ok);
        const auto pixels = smooth_bgra(c.w, c.h);
        // A new id for each case, so the frame is not taken for a repeat of the one before.
        ASSERT_EQ(view_->ReceiveASData(as_test::make_screen(c.w, c.h, pixels, ++id, c.ref_w, c.ref_h).get()), err::ok);
        uint32_t frame[2];
        int32_t window[2];
        OrreryRect src, dst;
        view_->GetASLayout(frame, &src, window, &dst);
        // The layout is checked ahead of the pixels, so a wrong rectangle is told apart from wrong
        // drawing.
        EXPECT_EQ(dst.x, c.dst.x);
        EXPECT_EQ(dst.y, c.dst.y);
        EXPECT_EQ(dst.width, c.dst.width);
        EXPECT_EQ(dst.height, c.dst.height);
        expect_shows(expected_view(pixels, c.w, c.h, c.dst));
    }
}

// A scaled-up screen larger than the view is scrolled by the viewport origin.
TEST_F(ASViewX11, AnOverflowingScreenIsScrolledByTheViewport) {
    const auto pixels = smooth_bgra(1600, 900);
    ASSERT_EQ(view_->SetPresentMode(0, 0), err::ok);
    // Set before there is any frame; it has to survive the frame's arrival. The furthest origin
    // that still fills the view is (1600 - 1280, 900 - 720) = (320, 180), so (200, 100) needs no
    // clamping.
    ASSERT_EQ(view_->SetViewportOrg(200, 100), err::ok);
    ASSERT_EQ(view_->ReceiveASData(as_test::make_screen(1600, 900, pixels, 1).get()), err::ok);
    std::vector<uint32_t> want(static_cast<size_t>(kViewW) * kViewH);
    for (int y = 0; y < kViewH; ++y)
        for (int x = 0; x < kViewW; ++x) {
            uint32_t p;
            // At scale 1 view pixel (x, y) is screen pixel (x + 200, y + 100). The last one read
            // is (1479, 819), inside 1600 x 900.
            std::memcpy(&p, &pixels[(static_cast<size_t>(y + 100) * 1600 + x + 200) * 4], 4);
            want[static_cast<size_t>(y) * kViewW + x] = p & 0xFFFFFF;
        }
    expect_shows(want);
    int32_t x = 0, y = 0;
    view_->GetViewportOrg(&x, &y);
    EXPECT_EQ(x, 200);
    EXPECT_EQ(y, 100);
}

}  // namespace
