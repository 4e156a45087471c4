// Processing drawers: the downscale ratio and when the custom blit runs, the
// reduction of the requested kind, the custom blit against ImageMagick's
// Catmull-Rom resize with the same widening, and the mipmap path's box means.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/windows/draw_d3d11.h"
#include "orrery/orrery/source/windows/draw_d3d11_processing.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gpu = compat::gpu;

constexpr const char* kClass = "D3d11ProcessingTest";

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

// Each test gets its own 320 x 180 window, and the two helpers take a picture from creation of the
// context to the pixels on that window. The size is repeated in SetUp, make() and draw(), so the
// three must change together.
class D3d11Processing : public ::testing::Test {
protected:
    // The backend is chosen before the class is registered, and both are done once, before SetUp
    // creates the first window of that class.
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    void SetUp() override {
        // A popup window has no frame, so the whole 320 x 180 is client area and a picture drawn
        // at (0, 0) is read back at (0, 0).
        window_ = win::create_window(0, kClass, u"processing", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 320, 180, nullptr,
                                     nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override { win::destroy_window(window_); }
    // An empty pointer stands for a refused creation, which is why callers test the result with
    // ASSERT_TRUE before they use it.
    com_ptr<IDrawContext> make() {
        IDrawContext* raw = nullptr;
        const OrreryRect rect{0, 0, 320, 180};
        if (!MakeDrawCtxD3d11(window_, &rect, 0, 0, &raw)) return {};
        return com_ptr<IDrawContext>::adopt(raw);
    }
    // Runs one whole frame and reads the result from the window, not from the render target, so
    // presentation is covered too. The upload and the destination must both be set before Draw.
    // Only Present's result is checked: a failed upload or draw setup leaves the context in its
    // failed state, and Present then reports it.
    win::surface draw(const com_ptr<IDrawContext>& c, IDrawPicture* p, const std::vector<uint8_t>& frame,
                      const OrreryRect& src, const OrreryRect& dst) {
        c->BeginDraw();
        const OrreryRect clip{0, 0, 320, 180};
        c->SetClipRect(&clip);
        p->UpdateData(frame.data());
        p->SetDest(&src, 0, false, false, 255, &dst);
        p->Draw();
        // A fatal ASSERT cannot be used here, because it returns without a value and this function
        // returns a surface.
        EXPECT_EQ(c->Present(), err::ok);
        win::surface shown;
        win::read_window_pixels(window_, shown);
        return shown;
    }
    win::hwnd window_ = nullptr;
};

TEST(D3d11DownscaleRatio, RowsOfTheRatio) {
    const int32_t hd[2] = {1920, 1080};
    // An odd rotation swaps the destination's sides before dividing: for 540 x 960 with rotation 1
    // the ratio is 1920 / 960 = 2, where the unswapped sides would give 1920 / 540 = 3.56. A
    // negative width keeps its sign, so callers can tell a mirrored size from a reduction. Each
    // row has the same ratio on both axes.
    const struct {
        int32_t rotation;
        int32_t dst[2];
        float ratio;
    } rows[] = {{0, {960, 540}, 2.0f}, {0, {1920, 1080}, 1.0f}, {1, {540, 960}, 2.0f},
                {0, {480, 270}, 4.0f}, {2, {960, 540}, 2.0f}, {0, {-960, 540}, -2.0f}};
    for (const auto& r : rows) EXPECT_FLOAT_EQ(GetDownscaleRatio(r.rotation, hd, r.dst), r.ratio);
}

TEST_F(D3d11Processing, TheCustomBlitRunsBetweenOneAndFourTimesSmaller) {
    auto c = make();
    ASSERT_TRUE(c);
    const int32_t size[2] = {1920, 1080};
    const OrreryRect valid{0, 0, 1920, 1080};
    com_ptr<IDrawPicture> p;
    // The last two numbers are the update mode and the processing kind; kind 3 asks for the custom
    // blit alone, hence no mipmap below.
    ASSERT_EQ(c->CreatePicture(1, 0, size, &valid, 1, 3, p.put()), err::ok);
    auto* proc = dynamic_cast<CDrawPic_D3d11_RGB_Processing*>(p.get());
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->custom_blit_, 1);
    EXPECT_EQ(proc->mipmap_, 0);
    // Ratios 1 and 4 are both outside the active range, so 1920 x 1080 and 480 x 270 turn the blit
    // off while 960 x 540 (ratio 2) turns it on. The parameters are the source size followed by
    // the destination size in the source's orientation: the turned 540 x 960 is expected as 960,
    // 540.
    const struct {
        int32_t rotation;
        OrreryRect dst;
        bool active;
        float params[4];
    } rows[] = {{0, {0, 0, 960, 540}, true, {1920, 1080, 960, 540}},
                {0, {0, 0, 1920, 1080}, false, {}},
                {1, {0, 0, 540, 960}, true, {1920, 1080, 960, 540}},
                {0, {0, 0, 480, 270}, false, {}},
                {0, {0, 0, -960, 540}, false, {}}};
    // One picture serves all the rows, so every SetDest has to decide again: the second row also
    // proves that the flag set by the first one is cleared. No Draw is needed, since SetDest alone
    // sets the flag and the parameters.
    for (const auto& r : rows) {
        p->SetDest(&valid, r.rotation, false, false, 255, &r.dst);
        EXPECT_EQ(proc->blit_active_, r.active ? 1 : 0) << r.dst.width;
        if (r.active) {
            for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(proc->blit_params_[i], r.params[i]);
        }
    }
    // A failure latches in the context, so this result shows that no destination above, the
    // negative width included, made it fail.
    EXPECT_EQ(c->Present(), err::ok);
}

TEST_F(D3d11Processing, KindFourWithoutTheBlitProgramIsMipmapOnly) {
    gpu::machine_model m = gpu::get_machine_model();
    m.unbuildable_programs = {"orrery.d3d11.ps.custom_blit"};
    // The model is in place before make(), so the context is created on a machine that cannot
    // build the blit program.
    gpu::scoped_machine_model scoped(m);
    auto c = make();
    ASSERT_TRUE(c);
    const int32_t size[2] = {64, 36};
    const OrreryRect valid{0, 0, 64, 36};
    com_ptr<IDrawPicture> p;
    // Kind 4 wants mipmaps and the blit; without the program the mipmap half remains, so the
    // picture is still a processing drawer.
    ASSERT_EQ(c->CreatePicture(6, 0, size, &valid, 1, 4, p.put()), err::ok);
    auto* proc = dynamic_cast<CDrawPic_D3d11_YUV420Planar_Processing*>(p.get());
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->mipmap_, 1);
    EXPECT_EQ(proc->custom_blit_, 0);
    // Kind 3 has nothing left once the blit is gone. Creation still succeeds, but with the plain
    // drawer, so the cast to the processing class gives null.
    ASSERT_EQ(c->CreatePicture(11, 0, size, &valid, 1, 3, p.put()), err::ok);
    EXPECT_EQ(dynamic_cast<CDrawPic_D3d11_YUV444Planar_Processing*>(p.get()), nullptr);
}

TEST_F(D3d11Processing, CustomBlitMatchesImageMagicksWidenedCatmullRom) {
    constexpr int SW = 320, SH = 180, DW = 128, DH = 72;
    const auto made = test_support::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                 "mandelbrot=s=320x180", "-frames:v", "1", "-pix_fmt", "bgra", "-f",
                                                 "rawvideo", "pipe:1"});
    // A full frame is 320 * 180 * 4 = 230400 bytes; a shorter output counts as a failed run just
    // as a bad exit status does.
    if (made.status != 0 || made.out.size() != SW * SH * 4)
        VANTOR_SKIP_OR_FAIL() << "ffmpeg could not make the picture";
    std::vector<uint8_t> bgra(made.out.begin(), made.out.end());
    // The fourth byte of each pixel is alpha; making it opaque leaves the three colours as the
    // only thing that can differ.
    for (size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 255;
    // ImageMagick: the same kernel (Catmull-Rom, widened by 0.75) and support,
    // in its floating-point (HDRI) build: the 16-bit build clamps the first
    // of its two passes to 0..65535, and at the picture's hard edges the
    // kernel's negative lobes overshoot there, which moves its results up to
    // 8 levels away from a single weighted sum; the floating-point build
    // keeps the overshoot, as the blit's one pass does.
    std::string ppm = "P6\n320 180\n255\n";
    // PPM stores R, G, B while the frame holds B, G, R, A, so the bytes are taken in the order 2,
    // 1, 0. The size in the header is written out and must stay equal to SW x SH.
    for (size_t i = 0; i < bgra.size(); i += 4) ppm += {char(bgra[i + 2]), char(bgra[i + 1]), char(bgra[i])};
    test_support::run_options in;
    in.input = ppm;
    // The exclamation mark forces exactly 128 x 72 whatever the aspect ratio, and the rgb output
    // has no header, so pixel (x, y) starts at byte (y * 128 + x) * 3.
    const auto resized = test_support::run_program({"convert-im6.q16hdri", "ppm:-", "-filter", "Catrom", "-define",
                                                    "filter:blur=0.75", "-resize", "128x72!", "-depth", "8", "rgb:-"},
                                                   in);
    if (resized.status != 0 || resized.out.size() != DW * DH * 3)
        VANTOR_SKIP_OR_FAIL() << "ImageMagick is not available";
    auto c = make();
    ASSERT_TRUE(c);
    const int32_t size[2] = {SW, SH};
    const OrreryRect valid{0, 0, SW, SH};
    com_ptr<IDrawPicture> p;
    ASSERT_EQ(c->CreatePicture(1, 0, size, &valid, 1, 3, p.put()), err::ok);
    // The ratio is 320 / 128 = 180 / 72 = 2.5, between 1 and 4, so SetDest turns the custom blit
    // on.
    const auto shown = draw(c, p.get(), bgra, valid, {0, 0, DW, DH});
    // The blit's own arithmetic in double precision (the kernel and the tap
    // range as the blit takes them), and ImageMagick's. Where the two tap
    // ranges differ (a texel centre exactly at the support's end) the tap
    // weighs 0, so both are held to the rounding of the render target.
    auto cubic = [](double t) {
        // The two Catmull-Rom pieces meet at 0 for t = 1 and the outer one ends at 0 for t = 2;
        // between them it is negative, for example -0.0625 at t = 1.5. The argument must not be
        // negative, so callers pass a distance through fabs.
        return t < 1 ? (3 * t * t * t - 5 * t * t + 2) / 2 : t < 2 ? (-t * t * t + 5 * t * t - 8 * t + 4) / 2 : 0.0;
    };
    auto reference = [&](int X, int Y, int ch) {  // ch: 0 R, 1 G, 2 B
        // With a ratio of 2.5 the kernel is stretched by 0.75 * 2.5 = 1.875 and the radius is 1.5
        // * 2.5 = 3.75 texels, which scaled by k is exactly 2, the kernel's end. The horizontal
        // ratio serves both axes, so the two must stay equal.
        const double sc = double(SW) / DW, m = std::max(sc, 1.0), k = 1 / (0.75 * m), r = 1.5 * m;
        const double px = (X + 0.5) * sc, py = (Y + 0.5) * sc;
        // Taps sit at texel centres. For X = 10, px is 26.25, so the range runs from 23.5 up to
        // but not including 30.5, which is seven taps; the centre 22.5 lies exactly 3.75 away and
        // would weigh 0. At the picture's edge the clamp drops outside texels instead of repeating
        // the border.
        const double x0 = std::clamp(std::ceil(px - r), 0.0, double(SW)) + 0.5, x1 = std::clamp(std::floor(px + r), 0.0, double(SW)) + 0.5;
        const double y0 = std::clamp(std::ceil(py - r), 0.0, double(SH)) + 0.5, y1 = std::clamp(std::floor(py + r), 0.0, double(SH)) + 0.5;
        double acc = 0, weights = 0;
        for (double y = y0; y < y1; y += 1)
            for (double x = x0; x < x1; x += 1) {
                const double wt = cubic(std::fabs(x - px) * k) * cubic(std::fabs(y - py) * k);
                acc += wt * bgra[(size_t(y) * SW + size_t(x)) * 4 + 2 - ch];
                weights += wt;
            }
        // Dividing by the summed weights makes up for taps dropped at the edges. The clamp is
        // needed because negative weights can push the result below 0 or above 255.
        return static_cast<int>(std::lround(std::clamp(acc / weights, 0.0, 255.0)));
    };
    int worst = 0, worst_magick = 0;
    for (int y = 0; y < DH; ++y)
        for (int x = 0; x < DW; ++x) {
            const uint32_t got = shown.pixel(x, y);
            const auto* magick = reinterpret_cast<const uint8_t*>(resized.out.data()) + (y * DW + x) * 3;
            for (int ch = 0; ch < 3; ++ch) {
                // The window pixel keeps red in bits 16 to 23, so channel 0 shifts by 16, channel
                // 1 by 8 and channel 2 by 0, matching the R, G, B order of the other two sources.
                const int ours = int((got >> (16 - 8 * ch)) & 0xFF);
                worst = std::max(worst, std::abs(ours - reference(x, y, ch)));
                worst_magick = std::max(worst_magick, std::abs(ours - int(magick[ch])));
            }
        }
    EXPECT_LE(worst, 1);
    EXPECT_LE(worst_magick, 2);
}

TEST_F(D3d11Processing, MipmapPathShowsTheBoxMeans) {
    constexpr int S = 64, D = 16;
    // A fixed seed gives the same noise in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> bgra(S * S * 4);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(rng());
    auto c = make();
    ASSERT_TRUE(c);
    const int32_t size[2] = {S, S};
    const OrreryRect valid{0, 0, S, S};
    com_ptr<IDrawPicture> p;
    // Kind 2 is the mipmap path. Going from 64 to 16 is a reduction by 4 on each axis, which is
    // two halvings of the full image.
    ASSERT_EQ(c->CreatePicture(1, 0, size, &valid, 1, 2, p.put()), err::ok);
    ASSERT_NE(dynamic_cast<CDrawPic_D3d11_RGB_Processing*>(p.get()), nullptr);
    const auto shown = draw(c, p.get(), bgra, valid, {0, 0, D, D});
    int worst = 0;
    for (int y = 0; y < D; ++y)
        for (int x = 0; x < D; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                // Each shown pixel stands for its own 4 x 4 block: pixel (1, 0) averages columns 4
                // to 7 of rows 0 to 3. Byte ch of the frame and bits 8 * ch of the window pixel
                // name the same colour, so no reordering is needed.
                int sum = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) sum += bgra[((4 * y + j) * S + 4 * x + i) * 4 + ch];
                // Adding 8 before dividing by 16 rounds to nearest: a sum of 40 (mean 2.5) gives
                // 3, not 2.
                const int mean = (sum + 8) / 16;
                worst = std::max(worst, std::abs(int((shown.pixel(x, y) >> (8 * ch)) & 0xFF) - mean));
            }
    // Rounding after each halving, 64 to 32 to 16, need not give the rounded mean of all sixteen
    // texels, so one level is allowed.
    EXPECT_LE(worst, 1);
}

}  // namespace
