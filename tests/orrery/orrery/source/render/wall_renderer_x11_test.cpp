// The wall renderer drawing two video sub-renderers into a window of an Xvfb
// server that the test starts itself, through the GDI draw context; libyuv
// converts the frames for the expected picture, which is composed here with
// the windows' letterboxes, background colours and stacking order.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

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
#include "orrery/orrery/source/render/render_bitmaps.h"
#include "orrery/orrery/source/render/wall_renderer.h"
#include "tests/compat/window/xvfb_server.h"
#include "tests/orrery/orrery/source/render/as_test_frames.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"
#include "tests/support/skip_or_fail.h"

using namespace Orrery;
using namespace render_fakes;
namespace win = compat::win;

namespace {

// Windows in these tests are as wide as the frame or unscaled, so a 160x90 frame needs no
// resampling and can be compared pixel by pixel.
constexpr int32_t kWallW = 340, kWallH = 180, kFrameW = 160, kFrameH = 90;
// Used twice: to register the window class, and to recognise the X window by the class part of its
// WM_CLASS hint.
constexpr const char* kClass = "VantorWallX11Test";

// Shared by the whole suite. An empty g_skip means the tests can run; otherwise it holds the
// reason why they cannot.
window_test::xvfb g_server;
std::string g_skip;

// Dispatches whatever is queued and returns once the queue is empty. The tests have no message
// loop of their own, so each wait has to call this for the window to make progress.
void pump() {
    win::msg m;
    while (win::peek_message(m, nullptr, 0, 0, win::PM_REMOVE)) win::dispatch_message(m);
}

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) {
    return win::def_window_proc(w, m, wp, lp);
}

// Looks only at the direct children of the root window, where a top-level window sits when no
// window manager reparents it. Returns 0 while there is no match, so callers can poll.
Window find_x_window() {
    Display* d = g_server.display();
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XClassHint hint;
        if (XGetClassHint(d, children[i], &hint)) {
            // XGetClassHint allocates both strings, so both are freed whether or not the class
            // matches.
            if (hint.res_class && std::string(hint.res_class) == kClass) found = children[i];
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    if (children) XFree(children);
    return found;
}

// Returns the window's pixels as 0xRRGGBB, row by row, or an empty vector when the server gives no
// image. The mask drops the unused top byte, which the expected pictures leave at zero as well.
std::vector<uint32_t> read_x(Window xw) {
    std::vector<uint32_t> out;
    XImage* image = XGetImage(g_server.display(), xw, 0, 0, kWallW, kWallH, AllPlanes, ZPixmap);
    if (!image) return out;
    out.resize(static_cast<size_t>(kWallW) * kWallH);
    for (int y = 0; y < kWallH; ++y)
        for (int x = 0; x < kWallW; ++x) out[static_cast<size_t>(y) * kWallW + x] = XGetPixel(image, x, y) & 0xFFFFFF;
    XDestroyImage(image);
    return out;
}

// The largest difference over the three colour bytes, not their sum: 0x1E3C5A against 0x1F3A5A
// differs by 1, 2 and 0 and gives 2.
int channel_diff(uint32_t a, uint32_t b) {
    int worst = 0;
    for (int s = 0; s < 24; s += 8)
        worst = std::max(worst, std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)));
    return worst;
}

// A smooth I420 picture; `phase` tells the two streams apart.
std::vector<uint8_t> smooth_i420(double phase) {
    // One full luma plane and two quarter-size chroma planes without padding: 14400 + 3600 + 3600
    // = 21600 bytes.
    std::vector<uint8_t> p(static_cast<size_t>(kFrameW) * kFrameH * 3 / 2);
    uint8_t* u = p.data() + kFrameW * kFrameH;
    uint8_t* v = u + kFrameW * kFrameH / 4;
    // Luma stays within 40 to 200 and chroma within 78 to 178, so the casts to a byte cannot wrap
    // and create hard edges.
    for (int y = 0; y < kFrameH; ++y)
        for (int x = 0; x < kFrameW; ++x)
            p[static_cast<size_t>(y) * kFrameW + x] =
                static_cast<uint8_t>(120 + 80 * std::sin(x / 40.0 + phase) * std::cos(y / 30.0));
    for (int y = 0; y < kFrameH / 2; ++y)
        for (int x = 0; x < kFrameW / 2; ++x) {
            // Evaluated from left to right, y * kFrameW / 2 is exactly y * 80, the start of a
            // chroma row. U changes only down the picture and V only across it, so swapped planes
            // would look different.
            u[y * kFrameW / 2 + x] = static_cast<uint8_t>(128 + 50 * std::sin(y / 20.0 + phase));
            v[y * kFrameW / 2 + x] = static_cast<uint8_t>(128 + 50 * std::cos(x / 25.0 - phase));
        }
    return p;
}

uint32_t rgb(const OrreryColor& c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; }

// The frame is borrowed, so the vector has to outlive the list that points to it.
struct shown_window {
    OrreryRect rect;
    OrreryColor background;
    const std::vector<uint8_t>* i420;
};

// The wall as libyuv and the stacking order make it: the root colour, then
// each window bottom to top with its background and its letterboxed frame.
std::vector<uint32_t> expected_wall(const OrreryColor& root, const std::vector<shown_window>& windows) {
    std::vector<uint32_t> out(static_cast<size_t>(kWallW) * kWallH, rgb(root));
    // Each window overwrites what earlier ones left, so the order of the list is the stacking
    // order, with the last entry on top.
    for (const auto& w : windows) {
        std::vector<uint8_t> argb(static_cast<size_t>(kFrameW) * kFrameH * 4);
        const uint8_t* y = w.i420->data();
        const uint8_t* u = y + kFrameW * kFrameH;
        const uint8_t* v = u + kFrameW * kFrameH / 4;
        libyuv::I420ToARGB(y, kFrameW, u, kFrameW / 2, v, kFrameW / 2, argb.data(), kFrameW * 4, kFrameW, kFrameH);
        // The frame is centred vertically: in a window 180 high, top is (180 - 90) / 2 = 45, so
        // rows 45 to 134 show the frame and the rest the background.
        const int top = w.rect.y + (w.rect.height - kFrameH) / 2;
        for (int r = w.rect.y; r < w.rect.y + w.rect.height; ++r)
            for (int c = w.rect.x; c < w.rect.x + w.rect.width; ++c) {
                uint32_t p = rgb(w.background);
                if (r >= top && r < top + kFrameH) {
                    // libyuv's ARGB lies in memory as B, G, R, A, which a little-endian load turns
                    // into 0xAARRGGBB; the mask then removes alpha. The column is used unscaled,
                    // so a window must not be wider than the frame and must lie inside the wall.
                    std::memcpy(&p, &argb[(static_cast<size_t>(r - top) * kFrameW + (c - w.rect.x)) * 4], 4);
                    p &= 0xFFFFFF;
                }
                out[static_cast<size_t>(r) * kWallW + c] = p;
            }
    }
    return out;
}

// The server, the window backend, the window class and the content object are set up once for the
// suite. The window and its wall renderer are new for each test, so stacking and visibility never
// carry over.
class WallX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!g_server.start(g_skip)) return;
        ::setenv("DISPLAY", g_server.name().c_str(), 1);
        // Comes after DISPLAY is set, because the environment is the only way the server's name is
        // passed on here.
        if (!win::select_backend(win::backend_choice::x11)) g_skip = "the window layer cannot reach the server";
        win::register_class({kClass, 0, &proc, 0});
        CContent::Instance(0)->Init();
    }
    // Undoes the setup in reverse, with the server last because the backend is connected to it.
    static void TearDownTestSuite() {
        CContent::Instance(0)->Uninit();
        win::shutdown_backend();
        g_server.stop();
    }
    void SetUp() override {
        if (!g_skip.empty()) VANTOR_SKIP_OR_FAIL() << g_skip;
        DirectDrawMakers none;
        SetDirectDrawMakers(&none);  // the GDI draw context
        // A popup has no frame or caption, so the client area is the whole 340x180 window and wall
        // coordinates equal the coordinates read_x uses.
        window_ = win::create_window(0, kClass, u"wall", win::WS_POPUP | win::WS_VISIBLE, 0, 0, kWallW, kWallH,
                                     nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        const OrreryRect rect{0, 0, kWallW, kWallH};
        ASSERT_EQ(CreateWallRenderer(window_, &rect, 0, wall_.put()), err::ok);
        // The X window may appear only after messages have been handled, so the wait pumps and
        // searches again until xw_ is no longer 0.
        ASSERT_TRUE(window_test::wait_for([&] {
            pump();
            XSync(g_server.display(), False);
            return (xw_ = find_x_window()) != 0;
        }));
    }
    // The renderer goes before the window it draws into, and the last pump clears messages left by
    // the destruction. gtest also runs this after a failed SetUp, hence the null check. The draw
    // makers are global and must be restored for other tests.
    void TearDown() override {
        wall_.reset();
        if (window_) win::destroy_window(window_);
        pump();
        RestoreDefaultDirectDrawMakers();
    }

    // Creates a video window, places it and feeds it a single frame. The caller has to keep the
    // returned pointer for as long as the window should exist in the test.
    com_ptr<IWallSubRenderer> video(const OrreryRect& at, const OrreryColor& background,
                                    const std::vector<uint8_t>& i420) {
        com_ptr<IWallSubRenderer> s;
        EXPECT_EQ(wall_->CreateSubRenderer(0, s.put()), err::ok);
        s->SetBgClr(&background);
        s->MoveWnd(&at);
        void* raw = nullptr;
        s->QueryInterface(IID_IVideoWallSubRenderer, &raw);
        com_ptr<IVideoWallSubRenderer> input;
        // QueryInterface hands out a reference that is already counted, so attach takes it over
        // without adding a second one.
        input.attach(static_cast<IVideoWallSubRenderer*>(raw));
        input->SetAspectRatio(1);
        auto buffer = make_buffer(static_cast<uint32_t>(i420.size()));
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        std::memcpy(data, i420.data(), i420.size());
        // The temporary frame and the local buffer reference are released when this function ends.
        // Later repaints, after a change of stacking for example, rely on what the renderer itself
        // has kept.
        EXPECT_EQ(input->Receive(make_frame(kFormatI420, kFrameW, kFrameH, buffer.get()).get()), err::ok);
        return s;
    }

    // Any failed step or a wrong bitmap size gives an empty vector, which the caller notices by
    // comparing sizes.
    std::vector<uint32_t> snapshot() {
        std::vector<uint32_t> out;
        void* raw = nullptr;
        if (wall_->QueryInterface(IID_IWallSnapshot, &raw) != err::ok) return out;
        com_ptr<IWallSnapshot> snap;
        snap.attach(static_cast<IWallSnapshot*>(raw));
        HBITMAP bitmap = nullptr;
        if (snap->Snapshot(&bitmap) != err::ok || !bitmap) return out;
        OrrerySize size;
        uint8_t* pixels = GetBitmapBits(bitmap, nullptr, &size, nullptr);
        if (pixels && size.width == kWallW && size.height == kWallH) {
            out.resize(static_cast<size_t>(kWallW) * kWallH);
            for (size_t i = 0; i < out.size(); ++i) {
                std::memcpy(&out[i], pixels + i * 4, 4);
                out[i] &= 0xFFFFFF;
            }
        }
        if (pixels) ReleaseBitmapBits(pixels);
        compat::win::gdi::delete_object(bitmap);
        return out;
    }

    // Painting is asynchronous, so this reads the window repeatedly until no channel is more than
    // 2 levels off. The margin allows for rounding differences between the renderer's conversion
    // and libyuv's.
    void expect_shows(const std::vector<uint32_t>& want) {
        int worst = 0, wx = 0, wy = 0;
        window_test::wait_for([&] {
            pump();
            XSync(g_server.display(), False);
            auto got = read_x(xw_);
            if (got.size() != want.size()) return false;
            worst = 0;
            for (int y = 0; y < kWallH; ++y)
                for (int x = 0; x < kWallW; ++x) {
                    const size_t i = static_cast<size_t>(y) * kWallW + x;
                    const int d = channel_diff(got[i], want[i]);
                    // The comma operator keeps all three assignments under the condition. The
                    // strict comparison records the first of several equally bad pixels.
                    if (d > worst) worst = d, wx = x, wy = y;
                }
            return worst <= 2;
        });
        EXPECT_LE(worst, 2) << "at " << wx << "," << wy;
    }

    win::hwnd window_ = nullptr;
    Window xw_ = 0;
    com_ptr<IWallRenderer> wall_;
};

TEST_F(WallX11, TwoVideoWindowsMatchLibyuvThroughStackingAndHiding) {
    const OrreryColor root{30, 60, 90, 255}, red{200, 0, 0, 255}, blue{0, 0, 200, 255};
    ASSERT_EQ(wall_->SetBgClr(&root), err::ok);
    const auto first = smooth_i420(0.0), second = smooth_i420(1.7);
    // The windows share columns 120 to 159, where the stacking order shows. Columns 280 to 339
    // belong to neither and must keep the root colour.
    const OrreryRect ra{0, 0, 160, 180}, rb{120, 0, 160, 180};
    auto a = video(ra, red, first);
    auto b = video(rb, blue, second);
    // The later window is on top.
    expect_shows(expected_wall(root, {{ra, red, &first}, {rb, blue, &second}}));
    a->BringWndToTop();
    expect_shows(expected_wall(root, {{rb, blue, &second}, {ra, red, &first}}));
    // With the first window hidden, columns 0 to 119 must fall back to the root colour, not keep
    // old pixels.
    a->ShowWnd(0);
    const auto last = expected_wall(root, {{rb, blue, &second}});
    expect_shows(last);

    // The snapshot composes the shadow tree the same way.
    void* raw = nullptr;
    ASSERT_EQ(wall_->QueryInterface(IID_IWallSnapshot, &raw), err::ok);
    com_ptr<IWallSnapshot> snap;
    snap.attach(static_cast<IWallSnapshot*>(raw));
    HBITMAP bitmap = nullptr;
    ASSERT_EQ(snap->Snapshot(&bitmap), err::ok);
    ASSERT_NE(bitmap, nullptr);
    OrrerySize size;
    uint8_t* pixels = GetBitmapBits(bitmap, nullptr, &size, nullptr);
    ASSERT_NE(pixels, nullptr);
    ASSERT_EQ(size.width, kWallW);
    ASSERT_EQ(size.height, kWallH);
    int worst = 0;
    // Compared with the picture after hiding, so the snapshot must leave out the hidden window
    // too.
    for (size_t i = 0; i < last.size(); ++i) {
        uint32_t p;
        std::memcpy(&p, pixels + i * 4, 4);
        worst = std::max(worst, channel_diff(p & 0xFFFFFF, last[i]));
    }
    EXPECT_LE(worst, 2);
    ReleaseBitmapBits(pixels);
    compat::win::gdi::delete_object(bitmap);
}

// ---- with an application-share window ------------------------------------------------

constexpr int32_t kScreenW = 120, kScreenH = 100, kCursor = 16;

// A BGRA screen of smooth ramps.
std::vector<uint8_t> screen_pixels() {
    std::vector<uint8_t> p(static_cast<size_t>(kScreenW) * kScreenH * 4);
    for (int y = 0; y < kScreenH; ++y)
        for (int x = 0; x < kScreenW; ++x) {
            uint8_t* q = &p[(static_cast<size_t>(y) * kScreenW + x) * 4];
            // The largest values are 238, 198 and 218, so no ramp wraps. Blue follows x, green
            // follows y and red their sum, which makes a shifted or flipped screen visible.
            q[0] = static_cast<uint8_t>(2 * x), q[1] = static_cast<uint8_t>(2 * y), q[2] = static_cast<uint8_t>(x + y);
            q[3] = 255;
        }
    return p;
}

// A 32-bit cursor (straight alpha): an opaque border, a half-transparent
// inside and a transparent corner.
std::vector<uint8_t> cursor_pixels() {
    std::vector<uint8_t> p(static_cast<size_t>(kCursor) * kCursor * 4);
    for (int y = 0; y < kCursor; ++y)
        for (int x = 0; x < kCursor; ++x) {
            uint8_t* q = &p[(static_cast<size_t>(y) * kCursor + x) * 4];
            const bool border = x == 0 || y == 0 || x == kCursor - 1 || y == kCursor - 1;
            q[0] = 250, q[1] = static_cast<uint8_t>(16 * x), q[2] = 40;
            // The corner test comes first and wins over the border: (15,15) has alpha 0, (15,5)
            // has 255 and (5,5) has 128.
            q[3] = (x > 11 && y > 11) ? 0 : border ? 255 : 128;
        }
    return p;
}

// Paints the application-share window over `wall`: background, the screen
// centred unscaled, the cursor blended by libyuv at `cursor_at` (frame pixels).
void paint_as_window(std::vector<uint32_t>& wall, const OrreryRect& w, const OrreryColor& background,
                     const OrreryPoint& cursor_at) {
    for (int r = w.y; r < w.y + w.height; ++r)
        for (int c = w.x; c < w.x + w.width; ++c) wall[static_cast<size_t>(r) * kWallW + c] = rgb(background);
    // For the window {180, 20, 150, 140} this gives left 195 and top 40, leaving green margins of
    // 15 columns and 20 rows on each side.
    const int left = w.x + (w.width - kScreenW) / 2, top = w.y + (w.height - kScreenH) / 2;
    const auto screen = screen_pixels();
    for (int r = 0; r < kScreenH; ++r)
        for (int c = 0; c < kScreenW; ++c) {
            uint32_t p;
            std::memcpy(&p, &screen[(static_cast<size_t>(r) * kScreenW + c) * 4], 4);
            wall[static_cast<size_t>(top + r) * kWallW + left + c] = p & 0xFFFFFF;
        }
    auto cursor = cursor_pixels();
    std::vector<uint8_t> attenuated(cursor.size()), under(cursor.size()), blended(cursor.size());
    // ARGBBlend expects colours already multiplied by alpha, while the cursor has straight alpha.
    // Without this step the half-transparent inside would come out too bright.
    libyuv::ARGBAttenuate(cursor.data(), kCursor * 4, attenuated.data(), kCursor * 4, kCursor, kCursor);
    const int cx = left + cursor_at.x, cy = top + cursor_at.y;
    for (int r = 0; r < kCursor; ++r)
        for (int c = 0; c < kCursor; ++c) {
            // The blend needs the pixels already under the cursor, so the screen must be painted
            // first. Wall pixels carry no alpha and are made opaque here.
            const uint32_t p = wall[static_cast<size_t>(cy + r) * kWallW + cx + c] | 0xFF000000u;
            std::memcpy(&under[(static_cast<size_t>(r) * kCursor + c) * 4], &p, 4);
        }
    libyuv::ARGBBlend(attenuated.data(), kCursor * 4, under.data(), kCursor * 4, blended.data(), kCursor * 4, kCursor,
                      kCursor);
    for (int r = 0; r < kCursor; ++r)
        for (int c = 0; c < kCursor; ++c) {
            uint32_t p;
            std::memcpy(&p, &blended[(static_cast<size_t>(r) * kCursor + c) * 4], 4);
            wall[static_cast<size_t>(cy + r) * kWallW + cx + c] = p & 0xFFFFFF;
        }
}

TEST_F(WallX11, VideoAndApplicationShareWindowsMatchLibyuv) {
    const OrreryColor root{30, 60, 90, 255}, red{200, 0, 0, 255}, blue{0, 0, 200, 255}, green{0, 150, 0, 255};
    ASSERT_EQ(wall_->SetBgClr(&root), err::ok);
    const auto first = smooth_i420(0.0), second = smooth_i420(1.7);
    const OrreryRect ra{0, 0, 160, 180}, rb{120, 0, 160, 180}, rs{180, 20, 150, 140};
    auto a = video(ra, red, first);
    auto b = video(rb, blue, second);

    com_ptr<IWallSubRenderer> s;
    ASSERT_EQ(wall_->CreateSubRenderer(1, s.put()), err::ok);
    s->SetBgClr(&green);
    s->MoveWnd(&rs);
    void* raw = nullptr;
    ASSERT_EQ(s->QueryInterface(IID_IASWallSubRenderer, &raw), err::ok);
    com_ptr<IASWallSubRenderer> share;
    share.attach(static_cast<IASWallSubRenderer*>(raw));
    ASSERT_EQ(share->ReceiveASData(as_test::make_screen(kScreenW, kScreenH, screen_pixels()).get()), err::ok);
    as_test::cursor_spec cursor;
    cursor.width = cursor.height = kCursor, cursor.stride = kCursor * 4;
    // The display size equals the image size, so the cursor is drawn unscaled, as paint_as_window
    // assumes.
    cursor.display = {kCursor, kCursor};
    cursor.hot = {2, 3};
    cursor.position = {32, 23};  // the image's corner at (30, 20)
    cursor.color = cursor_pixels();
    ASSERT_EQ(share->ReceiveCursorData(as_test::make_cursor(cursor).get()), err::ok);

    auto want = expected_wall(root, {{ra, red, &first}, {rb, blue, &second}});
    paint_as_window(want, rs, green, {30, 20});
    expect_shows(want);

    // The snapshot composes the same picture from the shadow tree.
    const auto snap = snapshot();
    ASSERT_EQ(snap.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, channel_diff(snap[i], want[i]));
    EXPECT_LE(worst, 2);

    // Stacking and hiding move the share window like the others.
    b->BringWndToTop();
    // expected_wall knows only video windows, so the raised one cannot be listed above the share
    // window. The lower two are painted first, then the raised window's rectangle is copied from a
    // wall that shows it alone. Columns 280 to 329 of the share window stay visible.
    auto over = expected_wall(root, {{ra, red, &first}});
    paint_as_window(over, rs, green, {30, 20});
    const auto top = expected_wall(root, {{rb, blue, &second}});
    for (int r = rb.y; r < rb.y + rb.height; ++r)
        for (int c = rb.x; c < rb.x + rb.width; ++c)
            over[static_cast<size_t>(r) * kWallW + c] = top[static_cast<size_t>(r) * kWallW + c];
    expect_shows(over);
    // Hiding the share window must uncover both video windows, with the second still above the
    // first.
    s->ShowWnd(0);
    expect_shows(expected_wall(root, {{ra, red, &first}, {rb, blue, &second}}));
}

}  // namespace
