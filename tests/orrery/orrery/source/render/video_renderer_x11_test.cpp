// The video renderer drawing into a window of an Xvfb server that the test
// starts itself: frames made by ffmpeg are drawn through the GDI draw context
// and, on the main road, through the software device's Direct3D 11 draw
// context that the smart render context picks; the window is read back from
// the X server; libyuv builds the expected pictures and ffmpeg judges the
// snapshots. The main road also shows an x264 clip, frame by frame.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compat/window/backend.h"
#include "compat/window/image.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/render/draw_api_choice.h"
#include "orrery/orrery/source/render/video_renderer.h"
#include "tests/compat/window/xvfb_server.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

using namespace Orrery;
using namespace render_fakes;
namespace win = compat::win;

namespace {

// The frame scaled to the window's width is 640 x 360, which leaves (640 - 360) / 2 = 140 black
// rows above and below. The rectangle {0, 140, 640, 360} in the tests comes from this.
constexpr int32_t kFrameW = 1280, kFrameH = 720, kWin = 640;
// The window is registered under this name and find_x_window searches the server for it, so both
// must use the same constant.
constexpr const char* kClass = "VantorRendererTest";

// Shared by the tests of a suite. The suite set-up is inherited, so googletest starts and stops
// the server once for each of the two fixtures.
window_test::xvfb g_server;
// Why the tests cannot run; empty means that the set-up succeeded. SetUp reads it before each
// test.
std::string g_skip;
std::vector<uint8_t> g_i420;  // one frame made by ffmpeg

// The software device's maker, counting the draw contexts it made.
int g_d3d11_made = 0;
// Passes the call on to the default maker and adds its bool result, so failed attempts are not
// counted.
bool counting_d3d11(win::hwnd window, const OrreryRect* rect, int32_t flag, int32_t flip, IDrawContext** out) {
    const bool made = CurrentDefaultD3d11Maker()(window, rect, flag, flip, out);
    g_d3d11_made += made;
    return made;
}

// The process id keeps test processes running side by side off each other's files. Within one
// process the same name gives the same path, which is how later steps find frame.yuv again.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "/renderer_" + std::to_string(getpid()) + "_" + name;
}

// A smooth picture (a pixel's position changes its colour by less than 1 a
// step, so nearest and filtered scaling agree within 2),
// made by ffmpeg as raw I420.
bool make_frame_file(const std::string& path) {
    // The colour source has no end, so one frame is asked for. The output has no header: 1280 *
    // 720 * 3 / 2 = 1382400 bytes, the size the suite set-up checks.
    const auto r = test_support::run_program(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "color=s=1280x720,geq=lum='128+90*sin(X/211)*cos(Y/173)':cb='128+60*sin(Y/230)':cr='128+60*cos(X/260)'",
         "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", path});
    return r.status == 0;
}

// Handles the messages that are waiting and returns without blocking, so the polling loops can
// call it on each try.
void pump() {
    win::msg m;
    while (win::peek_message(m, nullptr, 0, 0, win::PM_REMOVE)) win::dispatch_message(m);
}

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) {
    return win::def_window_proc(w, m, wp, lp);
}

// Looks only at direct children of the root window and takes the first whose class matches. A
// failed query and a window that is not there yet both give 0, so SetUp can simply poll.
Window find_x_window() {
    Display* d = g_server.display();
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XClassHint hint;
        // Xlib allocates both strings of the hint, so they are freed whether or not the class
        // matches.
        if (XGetClassHint(d, children[i], &hint)) {
            if (hint.res_class && std::string(hint.res_class) == kClass) found = children[i];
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
    // An empty result means that the window could not be read; the callers see the wrong size and
    // try again.
    if (!image) return out;
    out.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = XGetPixel(image, x, y) & 0xFFFFFF;
    XDestroyImage(image);
    return out;
}

// The largest difference among the three colour bytes; the top byte is left out. For 0x102030 and
// 0x112530 the differences are 1, 5 and 0, so the result is 5.
int channel_diff(uint32_t a, uint32_t b) {
    int worst = 0;
    for (int s = 0; s < 24; s += 8) worst = std::max(worst, std::abs(static_cast<int>((a >> s) & 0xFF) -
                                                                     static_cast<int>((b >> s) & 0xFF)));
    return worst;
}

// The expected window: the frame converted and scaled by libyuv into the
// letterbox {0, 140, 640, 360}, black bars, optionally mirrored left to right.
std::vector<uint32_t> expected_window(bool mirror, const uint8_t* i420 = nullptr) {
    std::vector<uint8_t> argb(static_cast<size_t>(kFrameW) * kFrameH * 4);
    // Without a frame argument the picture made by ffmpeg is used. A frame passed in must have the
    // same size and layout.
    const uint8_t* y = i420 ? i420 : g_i420.data();
    // The planes lie one after another: U starts after 921600 bytes of luma and V 230400 bytes
    // after U.
    const uint8_t* u = y + kFrameW * kFrameH;
    const uint8_t* v = u + kFrameW * kFrameH / 4;
    libyuv::I420ToARGB(y, kFrameW, u, kFrameW / 2, v, kFrameW / 2, argb.data(), kFrameW * 4, kFrameW, kFrameH);
    std::vector<uint8_t> small(static_cast<size_t>(640) * 360 * 4);
    libyuv::ARGBScale(argb.data(), kFrameW * 4, kFrameW, kFrameH, small.data(), 640 * 4, 640, 360,
                      libyuv::kFilterBilinear);
    // Filled with zeros, so the bars are already black and only the 360 picture rows are written.
    std::vector<uint32_t> out(static_cast<size_t>(kWin) * kWin, 0);
    for (int r = 0; r < 360; ++r)
        for (int c = 0; c < 640; ++c) {
            // libyuv's ARGB lies in memory as B, G, R, A, which a little-endian machine loads as
            // 0xAARRGGBB. Masking off alpha gives the same words as read_x. When mirrored, column
            // 0 takes source column 639.
            uint32_t p;
            std::memcpy(&p, &small[(static_cast<size_t>(r) * 640 + (mirror ? 639 - c : c)) * 4], 4);
            out[static_cast<size_t>(140 + r) * kWin + c] = p & 0xFFFFFF;
        }
    return out;
}

// Each test gets a new window and a new renderer, while the server and the source frame are
// shared. A test sends a frame with Receive and then polls the server until the window shows the
// expected picture.
class VideoRendererX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string path = temp_path("frame.yuv");
        // A failure in this set-up does not stop googletest from going on to the tests, so the
        // reason is kept in g_skip and SetUp acts on it.
        if (!make_frame_file(path) || !win::read_file(path, g_i420) ||
            g_i420.size() != static_cast<size_t>(kFrameW) * kFrameH * 3 / 2) {
            g_skip = "ffmpeg could not make the test frame";
            return;
        }
        if (!g_server.start(g_skip)) return;
        ::setenv("DISPLAY", g_server.name().c_str(), 1);
        // Selected only after DISPLAY names the test's own server, so that the window layer
        // connects to that one.
        if (!win::select_backend(win::backend_choice::x11)) g_skip = "the window layer cannot reach the server";
        win::register_class({kClass, 0, &proc, 0});
        CContent::Instance(0)->Init();
    }
    // The server goes last, after the window layer that is connected to it has been shut down.
    static void TearDownTestSuite() {
        std::remove(temp_path("frame.yuv").c_str());
        CContent::Instance(0)->Uninit();
        win::shutdown_backend();
        g_server.stop();
    }
    // Which draw API the smart render context may take.
    virtual bool direct3d() const { return false; }

    void SetUp() override {
        if (!g_skip.empty()) VANTOR_SKIP_OR_FAIL() << g_skip;
        // Stays empty for the base fixture, which leaves Direct3D out of the choice. The makers
        // are set before the renderer is created, and the count restarts so that earlier tests do
        // not add to it.
        DirectDrawMakers makers;
        if (direct3d()) makers.d3d11 = &counting_d3d11;
        SetDirectDrawMakers(&makers);
        g_d3d11_made = 0;
        // A popup window has no frame or title, so its client area is the full 640 x 640 and pixel
        // 0,0 read from the server is the renderer's first pixel.
        window_ = win::create_window(0, kClass, u"renderer", win::WS_POPUP | win::WS_VISIBLE, 0, 0, kWin, kWin,
                                     nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        ASSERT_EQ(CreateVideoRenderer(window_, 0, nullptr, renderer_.put()), err::ok);
        const OrreryColor black{0, 0, 0, 255};
        // The expected pictures have zero in the bars, so the background must be exactly black.
        renderer_->SetBgClr(&black);
        renderer_->SetAspectRatio(1);
        // The test looks through its own connection to the server, where the new window may appear
        // a little later. Each try handles messages first and then searches again.
        ASSERT_TRUE(window_test::wait_for([&] {
            pump();
            XSync(g_server.display(), False);
            return (xw_ = find_x_window()) != 0;
        }));
    }
    void TearDown() override {
        // The renderer draws into the window, so it is released before the window is destroyed.
        renderer_.reset();
        if (window_) win::destroy_window(window_);
        pump();
        RestoreDefaultDirectDrawMakers();
    }

    // Copies the pixels into a new buffer on each call, so two frames never share data. A pointer
    // passed in must have g_i420.size() readable bytes.
    com_ptr<IContainer> frame(const uint8_t* i420 = nullptr) {
        auto buffer = make_buffer(static_cast<uint32_t>(g_i420.size()));
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        std::memcpy(data, i420 ? i420 : g_i420.data(), g_i420.size());
        return make_frame(kFormatI420, kFrameW, kFrameH, buffer.get());
    }

    // Waits until the server shows `want` within ±2 per channel; reports the worst pixel.
    void expect_shows(const std::vector<uint32_t>& want) {
        int worst = 0, wx = 0, wy = 0;
        // Drawing reaches the server with a delay, so an early read may show an old picture. The
        // result of the wait is not used; the check after it judges the last picture read.
        window_test::wait_for([&] {
            pump();
            XSync(g_server.display(), False);
            auto got = read_x(xw_, kWin, kWin);
            if (got.size() != want.size()) return false;
            // Starts again on each try, so an earlier, half-drawn picture does not count against
            // the final one.
            worst = 0;
            for (int y = 0; y < kWin; ++y)
                for (int x = 0; x < kWin; ++x) {
                    const int d = channel_diff(got[static_cast<size_t>(y) * kWin + x], want[static_cast<size_t>(y) * kWin + x]);
                    if (d > worst) worst = d, wx = x, wy = y;
                }
            return worst <= 2;
        });
        EXPECT_LE(worst, 2) << "at " << wx << "," << wy;
    }

    // Waits until the bars outside `picture` are exactly black and the
    // picture's PSNR against `want` reaches `floor` dB; reports both.
    void expect_shows_psnr(const std::vector<uint32_t>& want, const OrreryRect& picture, double floor) {
        int64_t bar_errors = 0;
        double psnr = 0;
        window_test::wait_for([&] {
            pump();
            XSync(g_server.display(), False);
            auto got = read_x(xw_, kWin, kWin);
            if (got.size() != want.size()) return false;
            bar_errors = 0;
            double squared = 0;
            int64_t samples = 0;
            for (int y = 0; y < kWin; ++y)
                for (int x = 0; x < kWin; ++x) {
                    const size_t i = static_cast<size_t>(y) * kWin + x;
                    const bool inside = x >= picture.x && x < picture.x + picture.width && y >= picture.y &&
                                        y < picture.y + picture.height;
                    if (!inside) {
                        // Bars are counted pixel by pixel and kept out of the PSNR, since their
                        // many equal pixels would raise it and hide errors in the picture.
                        bar_errors += got[i] != 0;
                        continue;
                    }
                    for (int s = 0; s < 24; s += 8) {
                        const double d = static_cast<double>((got[i] >> s) & 0xFF) - ((want[i] >> s) & 0xFF);
                        squared += d * d;
                        ++samples;
                    }
                }
            const double mse = squared / static_cast<double>(samples);
            // Equal pictures have an error of 0, which cannot be divided by, so 99 dB stands in
            // for infinity. A floor of 35 dB allows a mean squared error of about 20.6, or roughly
            // 4.5 levels a channel.
            psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
            return bar_errors == 0 && psnr >= floor;
        });
        EXPECT_EQ(bar_errors, 0) << "pixels in the bars that are not black";
        EXPECT_GE(psnr, floor);
    }

    win::hwnd window_ = nullptr;
    Window xw_ = 0;
    com_ptr<IVideoRenderer> renderer_;
};

// The main road: the smart render context takes the software Direct3D 11 device.
class VideoRendererX11D3d11 : public VideoRendererX11 {
protected:
    // The inherited SetUp asks this and then installs counting_d3d11 as the Direct3D 11 maker.
    bool direct3d() const override { return true; }
};

TEST_F(VideoRendererX11, LetterboxedFrameMatchesLibyuvWithBlackBars) {
    ASSERT_EQ(renderer_->Receive(frame().get()), err::ok);
    expect_shows(expected_window(false));
    // The layout the renderer reports for the frame.
    com_ptr<IVideoSnapshot> snap;
    void* raw = nullptr;
    ASSERT_EQ(renderer_->QueryInterface(IID_IVideoSnapshot, &raw), err::ok);
    // QueryInterface hands out a reference that already belongs to the caller, so it is attached
    // without adding another.
    snap.attach(static_cast<IVideoSnapshot*>(raw));
    uint32_t shown[2];
    int32_t window[2];
    OrreryRect src, dst;
    snap->GetVideoLayout(shown, &src, window, &dst);
    EXPECT_EQ(shown[0], 1280u);
    EXPECT_EQ(window[1], 640);
    EXPECT_TRUE(dst.Equals({0, 140, 640, 360}));
}

TEST_F(VideoRendererX11, MirrorFlagsAreRespected) {
    renderer_->SetMirror(false, true);
    ASSERT_EQ(renderer_->Receive(frame().get()), err::ok);
    expect_shows(expected_window(true));
    // Upside down: the letterbox rows come in reverse order.
    renderer_->SetMirror(true, false);
    // No new frame is sent: the renderer has to draw the one it holds again with the changed
    // flags.
    renderer_->Redraw();
    auto want = expected_window(false);
    std::vector<uint32_t> flipped(want.size(), 0);
    // Row 140 takes row 499 and so on down the picture. The bars have equal height and stay zero.
    for (int r = 0; r < 360; ++r)
        std::memcpy(&flipped[static_cast<size_t>(140 + r) * kWin], &want[static_cast<size_t>(140 + 359 - r) * kWin],
                    kWin * 4);
    expect_shows(flipped);
}

TEST_F(VideoRendererX11, SnapshotAgreesWithFfmpegsConversion) {
    ASSERT_EQ(renderer_->Receive(frame().get()), err::ok);
    com_ptr<IVideoSnapshot> snap;
    void* raw = nullptr;
    ASSERT_EQ(renderer_->QueryInterface(IID_IVideoSnapshot, &raw), err::ok);
    snap.attach(static_cast<IVideoSnapshot*>(raw));
    HBITMAP bitmap = nullptr;
    ASSERT_EQ(snap->SnapshotFrame(&bitmap), err::ok);
    OrrerySize size;
    uint8_t* pixels = GetBitmapBits(bitmap, nullptr, &size, nullptr);
    ASSERT_NE(pixels, nullptr);
    // The snapshot has the size of the frame, 1280 x 720, not that of the 640-pixel window.
    ASSERT_EQ(size.width, kFrameW);
    ASSERT_EQ(size.height, kFrameH);
    win::surface picture(kFrameW, kFrameH);
    std::memcpy(picture.data(), pixels, static_cast<size_t>(kFrameW) * kFrameH * 4);
    // Makes each pixel opaque, so that the comparison with the reference depends on colour alone.
    for (int32_t i = 0; i < kFrameW * kFrameH; ++i) picture.data()[i] |= 0xFF000000u;
    // The pixels are released only after the copy above, and before the bitmap they belong to is
    // deleted.
    ReleaseBitmapBits(pixels);
    compat::win::gdi::delete_object(bitmap);
    const std::string snap_png = temp_path("snapshot.png"), ref_png = temp_path("reference.png");
    ASSERT_TRUE(win::write_png_file(picture, snap_png));
    // The reference comes from the same raw file as the renderer's frame. Raw video has no header,
    // so pixel format and size have to be given.
    auto ref = test_support::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                                          "-pix_fmt", "yuv420p", "-s", "1280x720", "-i", temp_path("frame.yuv"),
                                          "-frames:v", "1", ref_png});
    ASSERT_EQ(ref.status, 0) << ref.err;
    test_support::run_options capture;
    capture.capture_err = true;
    // ffmpeg writes the PSNR summary to its error stream as information, so that stream is
    // captured and the log level is not lowered as in the other runs.
    auto psnr = test_support::run_program(
        {"ffmpeg", "-hide_banner", "-i", snap_png, "-i", ref_png, "-lavfi", "psnr", "-f", "null", "-"}, capture);
    ASSERT_EQ(psnr.status, 0) << psnr.err;
    const auto at = psnr.err.find("average:");
    ASSERT_NE(at, std::string::npos) << psnr.err;
    // The label "average:" is 8 characters long, so the number starts there. Identical pictures
    // print inf, which atof reads as infinity and which passes the check.
    const double average = std::atof(psnr.err.c_str() + at + 8);
    EXPECT_GT(average, 35.0) << psnr.err.substr(at, 40);
    std::remove(snap_png.c_str());
    std::remove(ref_png.c_str());
}

TEST_F(VideoRendererX11D3d11, LetterboxedFrameDrawsThroughDirect3D11) {
    ASSERT_EQ(renderer_->Receive(frame().get()), err::ok);
    // Judged by PSNR instead of the limit of 2 per channel: single pixels may differ by more as
    // long as the picture as a whole stays close.
    expect_shows_psnr(expected_window(false), OrreryRect{0, 140, 640, 360}, 35.0);
    // The picture alone would not tell which draw context made it; the count shows that the
    // Direct3D 11 maker was used.
    EXPECT_GE(g_d3d11_made, 1) << "the smart render context chose Direct3D 11";
}

TEST_F(VideoRendererX11D3d11, MirroredFrameDrawsThroughDirect3D11) {
    renderer_->SetMirror(false, true);
    ASSERT_EQ(renderer_->Receive(frame().get()), err::ok);
    expect_shows_psnr(expected_window(true), OrreryRect{0, 140, 640, 360}, 35.0);
    EXPECT_GE(g_d3d11_made, 1);
}

// A clip coded by x264 from ffmpeg's testsrc2, scrolled 1 % of its width a
// frame, and decoded by ffmpeg: every decoded frame goes down the main road
// in turn and the window must show that frame (libyuv's conversion and
// bilinear reduction of it, by PSNR) with exactly black bars before the
// next one is sent. Consecutive frames lie far below that PSNR from each
// other, so the floor is reached only by the frame just sent.
TEST_F(VideoRendererX11D3d11, X264ClipDrawsFrameByFrameThroughDirect3D11) {
    constexpr int kClipFrames = 6;
    constexpr size_t kFrameBytes = size_t{kFrameW} * kFrameH * 3 / 2;
    const std::string size = std::to_string(kFrameW) + "x" + std::to_string(kFrameH), coded = temp_path("clip.264");
    test_support::run_options quiet;
    quiet.capture_err = true;
    const auto raw = test_support::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                "testsrc2=s=" + size + ":rate=25,scroll=h=0.01", "-frames:v",
                                                std::to_string(kClipFrames), "-pix_fmt", "yuv420p", "-f", "rawvideo",
                                                "pipe:1"},
                                               quiet);
    ASSERT_EQ(raw.status, 0) << raw.err;
    test_support::run_options to_x264 = quiet;
    // The raw frames go to x264 through its standard input, named by the final "-". They carry no
    // header, so layout, size and rate are given as arguments.
    to_x264.input = raw.out;
    const auto x264 = test_support::run_program({"x264", "--quiet", "--demuxer", "raw", "--input-csp", "i420",
                                                 "--input-res", size, "--fps", "25", "--crf", "18", "-o", coded, "-"},
                                                to_x264);
    ASSERT_EQ(x264.status, 0) << x264.err;
    const auto decoded = test_support::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", coded,
                                                    "-pix_fmt", "yuv420p", "-f", "rawvideo", "pipe:1"},
                                                   quiet);
    // Removed before the status is checked, since a failing ASSERT leaves the test at once.
    std::remove(coded.c_str());
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    // 6 * 1382400 = 8294400 bytes. The loop below steps through this output by frame size, so a
    // short output must stop the test here.
    ASSERT_EQ(decoded.out.size(), kClipFrames * kFrameBytes);
    std::vector<uint32_t> before;
    for (int f = 0; f < kClipFrames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const auto* i420 = reinterpret_cast<const uint8_t*>(decoded.out.data()) + f * kFrameBytes;
        auto want = expected_window(false, i420);
        if (!before.empty()) {
            double squared = 0;
            // Only the picture rows 140 to 499 are compared; the bars are the same in each frame
            // and would make the frames look more alike.
            for (int y = 140; y < 500; ++y)
                for (int x = 0; x < kWin; ++x)
                    for (int s = 0; s < 24; s += 8) {
                        const size_t i = static_cast<size_t>(y) * kWin + x;
                        const double d = static_cast<double>((want[i] >> s) & 0xFF) - ((before[i] >> s) & 0xFF);
                        squared += d * d;
                    }
            // The sum covers 3 * 360 * 640 = 691200 samples. Neighbouring frames must stay below
            // 30 dB, so a window still showing the previous frame cannot reach the floor of 35.
            EXPECT_LT(10.0 * std::log10(255.0 * 255.0 * 3 * 360 * kWin / squared), 30.0) << "the frames differ too little";
        }
        ASSERT_EQ(renderer_->Receive(frame(i420).get()), err::ok);
        expect_shows_psnr(want, OrreryRect{0, 140, 640, 360}, 35.0);
        // Moved only now, after the window check has finished with it.
        before = std::move(want);
    }
    EXPECT_GE(g_d3d11_made, 1) << "the smart render context chose Direct3D 11";
}

TEST_F(VideoRendererX11, SnapshotWithoutFrameAnswersOne) {
    com_ptr<IVideoSnapshot> snap;
    void* raw = nullptr;
    ASSERT_EQ(renderer_->QueryInterface(IID_IVideoSnapshot, &raw), err::ok);
    snap.attach(static_cast<IVideoSnapshot*>(raw));
    // Starts as a non-null value that is never used as a handle, so the null checked below must
    // have been written by the call.
    HBITMAP bitmap = reinterpret_cast<HBITMAP>(0x10);
    // With no frame received the answer is 1, which is neither err::ok nor one of the 0x8000000x
    // error codes.
    EXPECT_EQ(snap->SnapshotFrame(&bitmap), 1);
    EXPECT_EQ(bitmap, nullptr);
}

}  // namespace
