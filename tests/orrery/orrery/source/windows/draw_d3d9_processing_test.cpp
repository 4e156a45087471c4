// The Direct3D 9 processing twins and the luma-doubling picture: which class
// a request gets, the shrink ratio and when the bicubic downscale runs, the
// bicubic pass against ImageMagick's widened Catmull-Rom on a whole, a
// cropped and a power-of-two-rounded source, the mip-chained path's box
// means, the twin's opaque second pass; the doubling's conditions, the
// passes running once per upload, its luma against the Direct3D 11
// drawer's passes, a luma step doubled as the worked example says, and the
// pass timer switching it off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compat/clock/clock.h"
#include "compat/gpu/d3d9.h"
#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/windows/draw_d3d11.h"
#include "orrery/orrery/source/windows/draw_d3d11_dcc.h"
#include "orrery/orrery/source/windows/draw_d3d9.h"
#include "orrery/orrery/source/windows/draw_d3d9_dcc.h"
#include "orrery/orrery/source/windows/draw_d3d9_processing.h"
#include "orrery/orrery/source/windows/rect_transforms.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gpu = compat::gpu;

// The suite registers this name once and each test's window is created from it, so both uses have
// to keep the same string.
constexpr const char* kClass = "D3d9ProcessingTest";
// Several destinations below, such as 1920 x 1080, are far larger than this and show only their
// top-left part. The tests that compare pixels keep their destinations inside 400 x 240.
constexpr int kWindowW = 400, kWindowH = 240;

win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

// Runs one lavfi source at w x h and returns its first frame as raw bytes in the given pixel
// format. A non-zero exit gives an empty vector, so callers compare the size with the one they
// expect and skip when it differs.
std::vector<uint8_t> Ffmpeg(const std::string& source, int w, int h, const char* pix_fmt) {
    const auto r = test_support::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                              source + "=s=" + std::to_string(w) + "x" + std::to_string(h),
                                              "-frames:v", "1", "-pix_fmt", pix_fmt, "-f", "rawvideo", "pipe:1"});
    return r.status == 0 ? std::vector<uint8_t>(r.out.begin(), r.out.end()) : std::vector<uint8_t>{};
}

class D3d9Processing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The backend is chosen before the class is registered, and so before any window exists.
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    void SetUp() override {
        // A popup has no frame, so the client area is the full 400 x 240 and window pixels line up
        // with destination coordinates.
        window_ = win::create_window(0, kClass, u"d3d9 processing", win::WS_POPUP | win::WS_VISIBLE, 0, 0, kWindowW,
                                     kWindowH, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override { win::destroy_window(window_); }

    // Creates a Direct3D 9 or 9Ex context over the whole window. A failed factory call gives an
    // empty pointer, which callers catch with ASSERT_TRUE before they use it.
    com_ptr<IDrawContext> make(bool ex = false) {
        IDrawContext* raw = nullptr;
        const OrreryRect rect{0, 0, kWindowW, kWindowH};
        if (!(ex ? MakeDrawCtxD3d9Ex : MakeDrawCtxD3d9)(window_, &rect, 0, 0, &raw)) return {};
        return com_ptr<IDrawContext>::adopt(raw);
    }
    // The cast is unchecked, so it may only be given contexts that came from make(). The Direct3D
    // 11 context in the comparison test gets a cast of its own.
    static CDrawCtx_D3d9* impl(const com_ptr<IDrawContext>& c) { return static_cast<CDrawCtx_D3d9*>(c.get()); }

    // Creates a picture whose valid rectangle is its whole size, so a crop comes from the source
    // rectangle given to the draw and not from here. It takes any IDrawContext, which lets the
    // Direct3D 11 comparison share it. Failure gives an empty pointer.
    com_ptr<IDrawPicture> picture(const com_ptr<IDrawContext>& c, int32_t format, int w, int h, int32_t processing,
                                  int32_t range = 0) {
        const int32_t size[2] = {w, h};
        const OrreryRect valid{0, 0, w, h};
        com_ptr<IDrawPicture> p;
        if (c->CreatePicture(format, range, size, &valid, drawupdate::dynamic, processing, p.put()) != err::ok) return {};
        return p;
    }

    // One draw pass over a red window; the window's pixels afterwards.
    win::surface draw(const com_ptr<IDrawContext>& c, IDrawPicture* p, const OrreryRect& src, const OrreryRect& dst,
                      int32_t rotation = 0) {
        c->BeginDraw();
        const OrreryRect clip{0, 0, kWindowW, kWindowH};
        c->SetClipRect(&clip);
        // Red marks what the picture did not cover: tests look for it beyond the destination and
        // behind transparent pixels. The fill is repeated on every call, so nothing from an
        // earlier draw can be mistaken for this one's result.
        const uint8_t red[3] = {255, 0, 0};
        c->FillRect(&clip, red);
        p->SetDest(&src, rotation, false, false, 255, &dst);
        p->Draw();
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this function
        // has to return a surface.
        EXPECT_EQ(c->Present(), err::ok);
        win::surface shown;
        win::read_window_pixels(window_, shown);
        return shown;
    }

    win::hwnd window_ = nullptr;
};

TEST_F(D3d9Processing, PicturesFollowTheResolvedType) {
    // The rows show how the processing number resolves: 1 asks for doubling, 2 for the mip chain,
    // 3 for the custom pass, 4 for both of the last two. What the format or the shader version
    // can't support is dropped, so 4 under ps_2_0 keeps only its mip chain and 3 under ps_2_0
    // leaves a plain picture.
    struct row {
        const char* what;
        uint32_t ps_major;
        int32_t format, processing;
        // A plain row is proved by both casts below giving null. The mipmap and custom columns are
        // read for twin rows only.
        enum { plain, twin, dcc } kind;
        bool mipmap, custom;
    } rows[] = {
        {"rgb mipmap", 3, 1, 2, row::twin, true, false},
        {"rgb custom", 3, 5, 3, row::twin, false, true},
        {"rgb both", 3, 2, 4, row::twin, true, true},
        {"rgb doubling asks for nothing", 3, 1, 1, row::plain, false, false},
        {"i420 doubling", 3, 6, 1, row::dcc, false, false},
        {"yv12 custom", 3, 7, 3, row::twin, false, true},
        {"i444 both", 3, 11, 4, row::twin, true, true},
        {"i444 doubling", 3, 11, 1, row::plain, false, false},
        {"nv12 custom", 3, 10, 3, row::plain, false, false},
        {"ps_2_0: doubling", 2, 6, 1, row::plain, false, false},
        {"ps_2_0: custom", 2, 6, 3, row::plain, false, false},
        {"ps_2_0: both keeps the mip chain", 2, 6, 4, row::twin, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The model has to be in place before make(), so that the context is created under the
        // row's shader version.
        gpu::machine_model m = gpu::default_machine_model();
        m.adapters[0].d3d9.ps_major = r.ps_major;
        gpu::scoped_machine_model scoped(m);
        auto c = make();
        ASSERT_TRUE(c);
        auto p = picture(c, r.format, 64, 36, r.processing);
        ASSERT_TRUE(p);
        ASSERT_FALSE(impl(c)->Failed());
        auto* twin = dynamic_cast<CDrawPic_D3d9_Processing*>(p.get());
        auto* dcc = dynamic_cast<CDrawPic_D3d9_YUV420Planar_WithDcc*>(p.get());
        EXPECT_EQ(twin != nullptr, r.kind == row::twin);
        EXPECT_EQ(dcc != nullptr, r.kind == row::dcc);
        if (twin) {
            EXPECT_EQ(twin->mipmap_, r.mipmap);
            EXPECT_EQ(twin->custom_blit_, r.custom);
            gpu::D3DSURFACE_DESC d;
            ASSERT_EQ(twin->intermediate_->GetLevelDesc(0, &d), gpu::D3D_OK);
            // The intermediate has the picture's size, not the window's, and the back buffer's
            // format.
            EXPECT_EQ(d.Width, 64u);
            EXPECT_EQ(d.Height, 36u);
            EXPECT_EQ(d.Format, impl(c)->BackBufferFormat());
            EXPECT_EQ((d.Usage & gpu::D3DUSAGE_AUTOGENMIPMAP) != 0, r.mipmap);
            // Direct3D 9 reports one level for a texture with automatically generated mip levels,
            // so the count is 1 with and without the chain. The usage flag above is what tells the
            // two apart.
            EXPECT_EQ(twin->intermediate_->GetLevelCount(), 1u);
        }
        if (dcc) {
            // The doubled texture has to exist as soon as the picture does, before an upload or a
            // draw.
            EXPECT_NE(dcc->DoubledLuma(), nullptr);
        }
    }
}

// The drawer's ratio is the shared one; its rows over source rectangles.
TEST(D3d9DownscaleRatio, RatioRows) {
    // The tall picture serves the quarter turn: its height of 1920 runs along the destination's
    // width of 960 and its width of 1080 along the height of 540, so both ratios are 2. Without
    // the swap they would be 1.125 and 3.56.
    const OrreryRect hd{0, 0, 1920, 1080}, tall{0, 0, 1080, 1920};
    const struct {
        OrreryRect src, dst;
        int32_t rotation;
        float ratio;
    } rows[] = {{hd, {0, 0, 960, 540}, 0, 2.0f},  {hd, {0, 0, 1920, 1080}, 0, 1.0f}, {hd, {0, 0, 480, 270}, 0, 4.0f},
                {hd, {0, 0, 3840, 2160}, 0, 0.5f}, {tall, {0, 0, 960, 540}, 1, 2.0f}, {hd, {0, 0, -960, 540}, 0, -2.0f},
                {hd, {0, 0, 960, 540}, 2, 2.0f}};
    // A negative destination width keeps its sign in the result: 1920 / -960 is -2. The half turn
    // leaves the axes alone and gives the same 2 as no turn.
    for (const auto& r : rows) {
        const int32_t source[2] = {r.src.width, r.src.height}, destination[2] = {r.dst.width, r.dst.height};
        EXPECT_FLOAT_EQ(GetDownscaleRatio(r.rotation, source, destination), r.ratio);
    }
}

// Both ends are excluded: a ratio of exactly 1 or exactly 4 takes the linear draw, as do enlarging
// (0.5) and a negative width (-2). No pixels are uploaded, since only the choice of pass and its
// constants are checked.
TEST_F(D3d9Processing, TheBicubicPassRunsBetweenOneAndFourTimesSmaller) {
    auto c = make();
    ASSERT_TRUE(c);
    auto p = picture(c, 1, 1920, 1080, 3);
    ASSERT_TRUE(p);
    auto* twin = dynamic_cast<CDrawPic_D3d9_RGB_Processing*>(p.get());
    ASSERT_NE(twin, nullptr);
    const OrreryRect hd{0, 0, 1920, 1080};
    const struct {
        int32_t rotation;
        OrreryRect dst;
        bool active;
        // Source width and height, then destination width and height. Inactive rows leave it zero
        // and it isn't compared for them.
        float constant[4];
    } rows[] = {{0, {0, 0, 960, 540}, true, {1920, 1080, 960, 540}},
                {0, {0, 0, 1920, 1080}, false, {}},
                {0, {0, 0, 480, 270}, false, {}},
                {0, {0, 0, 3840, 2160}, false, {}},
                // A quarter turn: the extents follow the texture's axes.
                {1, {0, 0, 540, 960}, true, {1920, 1080, 960, 540}},
                {0, {0, 0, -960, 540}, false, {}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dst.width);
        // One picture serves all the rows and its counters keep growing, so each row checks the
        // difference over its own draw: one bicubic or one linear, never both.
        const int32_t bicubic_before = twin->bicubic_draws_, linear_before = twin->linear_draws_;
        draw(c, p.get(), hd, r.dst, r.rotation);
        ASSERT_FALSE(impl(c)->Failed());
        EXPECT_EQ(twin->active_, r.active);
        EXPECT_EQ(twin->bicubic_draws_ - bicubic_before, r.active ? 1 : 0);
        EXPECT_EQ(twin->linear_draws_ - linear_before, r.active ? 0 : 1);
        if (r.active) {
            for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(twin->bicubic_[i], r.constant[i]);
            EXPECT_FLOAT_EQ(twin->bicubic_range_[2], 1920.0f);
            EXPECT_FLOAT_EQ(twin->bicubic_range_[3], 1080.0f);
        }
    }
    // The mipmap-only twin never takes the bicubic pass.
    auto m = picture(c, 1, 1920, 1080, 2);
    auto* mip = dynamic_cast<CDrawPic_D3d9_RGB_Processing*>(m.get());
    ASSERT_NE(mip, nullptr);
    draw(c, m.get(), hd, {0, 0, 960, 540});
    // active_ is true here although the draw was linear, so it must not be read as "the bicubic
    // pass ran". The two counters below settle that.
    EXPECT_TRUE(mip->active_);
    EXPECT_EQ(mip->bicubic_draws_, 0);
    EXPECT_EQ(mip->linear_draws_, 1);
}

// The bicubic pass against ImageMagick's Catmull-Rom resize widened by 0.75
// (the same kernel, its floating-point build) and against the pass's own arithmetic in double
// precision, on the whole picture, on a crop, and on a device that rounds
// the textures up to powers of two (512 x 256 for 320 x 180).
TEST_F(D3d9Processing, BicubicMatchesImageMagicksWidenedCatmullRom) {
    // The PPM header below spells out 320 and 180 as text, so it has to change together with
    // these.
    constexpr int SW = 320, SH = 180;
    auto bgra = Ffmpeg("mandelbrot", SW, SH, "bgra");
    if (bgra.size() != size_t{SW} * SH * 4) VANTOR_SKIP_OR_FAIL() << "ffmpeg could not make the picture";
    // Every fourth byte is alpha, and it is made opaque before the picture is uploaded.
    for (size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 255;
    std::string ppm = "P6\n320 180\n255\n";
    // PPM wants red, green, blue and no alpha, so the BGRA bytes are taken in reverse order.
    for (size_t i = 0; i < bgra.size(); i += 4) ppm += {char(bgra[i + 2]), char(bgra[i + 1]), char(bgra[i])};
    // Every row shrinks by 2.5 on both axes (320 / 128, 180 / 72, 240 / 96, 140 / 56). That lies
    // between 1 and 4, so the bicubic pass runs in all of them.
    const struct {
        const char* what;
        OrreryRect src;
        int dw, dh;
        bool pow2;
    } rows[] = {{"whole", {0, 0, SW, SH}, 128, 72, false},
                {"cropped", {40, 20, 240, 140}, 96, 56, false},
                {"power-of-two texture", {0, 0, SW, SH}, 128, 72, true}};
    // The Catmull-Rom kernel for t of 0 or more, hence the fabs at its callers. It is 1 at 0, zero
    // at 1 and from 2 on, and negative between 1 and 2, for example -0.0625 at 1.5.
    auto cubic = [](double t) {
        return t < 1 ? (3 * t * t * t - 5 * t * t + 2) / 2 : t < 2 ? (-t * t * t + 5 * t * t - 8 * t + 4) / 2 : 0.0;
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::run_options in;
        in.input = ppm;
        // ImageMagick's crop geometry, width x height + x + y. Cropping before resizing keeps
        // pixels outside the crop out of the result, as the reference's clamped windows do. In the
        // command, +repage drops the crop's offset and the "!" forces the exact size whatever the
        // aspect ratio.
        const std::string crop = std::to_string(r.src.width) + "x" + std::to_string(r.src.height) + "+" +
                                 std::to_string(r.src.x) + "+" + std::to_string(r.src.y);
        const auto resized = test_support::run_program(
            {"convert-im6.q16hdri", "ppm:-", "-crop", crop, "+repage", "-filter", "Catrom", "-define", "filter:blur=0.75",
             "-resize", std::to_string(r.dw) + "x" + std::to_string(r.dh) + "!", "-depth", "8", "rgb:-"},
            in);
        if (resized.status != 0 || resized.out.size() != size_t(r.dw) * r.dh * 3)
            VANTOR_SKIP_OR_FAIL() << "ImageMagick is not available";
        gpu::machine_model m = gpu::default_machine_model();
        // Set before make(), so the device that creates the textures is the one that rounds sizes
        // up.
        m.adapters[0].d3d9.pow2 = r.pow2;
        gpu::scoped_machine_model scoped(m);
        auto c = make();
        ASSERT_TRUE(c);
        auto p = picture(c, 1, SW, SH, 3);
        ASSERT_TRUE(p);
        auto* twin = dynamic_cast<CDrawPic_D3d9_RGB_Processing*>(p.get());
        ASSERT_NE(twin, nullptr);
        // On the rounding device the intermediate is wider than the 320 texels the picture fills.
        // The expected values stay the same, so the pass has to address the filled part and not
        // the whole texture.
        EXPECT_EQ(twin->intermediate_desc_.Width, r.pow2 ? 512u : 320u);
        p->UpdateData(bgra.data());
        const auto shown = draw(c, p.get(), {r.src.x, r.src.y, r.src.width, r.src.height}, {0, 0, r.dw, r.dh});
        ASSERT_FALSE(impl(c)->Failed());
        ASSERT_EQ(twin->bicubic_draws_, 1);
        // The pass's taps: window [ceil(p - R), floor(p + R)) of the crop.
        auto reference = [&](int X, int Y, int ch) {
            // At 2.5 source texels per output pixel the radius is 1.5 * 2.5 = 3.75. Output pixel 0
            // is centred at 1.25: its window runs from -2, clamped to 0, up to 5, so it sums
            // texels 0 to 4.
            const double sx = double(r.src.width) / r.dw, sy = double(r.src.height) / r.dh;
            const double mx = std::max(sx, 1.0), my = std::max(sy, 1.0);
            const double px = (X + 0.5) * sx, py = (Y + 0.5) * sy;
            const double i0 = std::clamp(std::ceil(px - 1.5 * mx), 0.0, double(r.src.width));
            const double i1 = std::clamp(std::floor(px + 1.5 * mx), 0.0, double(r.src.width));
            const double j0 = std::clamp(std::ceil(py - 1.5 * my), 0.0, double(r.src.height));
            const double j1 = std::clamp(std::floor(py + 1.5 * my), 0.0, double(r.src.height));
            double acc = 0, weights = 0;
            for (double j = j0; j < j1; j += 1)
                for (double i = i0; i < i1; i += 1) {
                    // Dividing by 0.75 * mx makes the kernel's end at t = 2 fall 1.5 * mx from the
                    // centre, which is the radius the windows above are cut with.
                    const double w = cubic(std::fabs(i + 0.5 - px) / (0.75 * mx)) * cubic(std::fabs(j + 0.5 - py) / (0.75 * my));
                    // The windows are in crop coordinates, so the crop's origin is added only
                    // here. Channel 0 is red, the third byte of a BGRA pixel, hence 2 - ch.
                    const size_t at = (size_t(r.src.y + j) * SW + size_t(r.src.x + i)) * 4 + 2 - size_t(ch);
                    acc += w * bgra[at];
                    weights += w;
                }
            // Dividing by the weights actually summed keeps the brightness right where the crop's
            // edge cuts the window. The negative lobes can carry the sum outside 0 to 255, so it
            // is clamped before it becomes an integer.
            return static_cast<int>(std::lround(std::clamp(acc / weights, 0.0, 255.0)));
        };
        int worst = 0, worst_magick = 0;
        size_t near_magick = 0;
        for (int y = 0; y < r.dh; ++y)
            for (int x = 0; x < r.dw; ++x) {
                const uint32_t got = shown.pixel(x, y);
                const auto* magick = reinterpret_cast<const uint8_t*>(resized.out.data()) + (size_t(y) * r.dw + x) * 3;
                for (int ch = 0; ch < 3; ++ch) {
                    // Red sits in bits 16 to 23 of the window's pixel, so channels 0, 1 and 2 are
                    // shifted by 16, 8 and 0, matching the RGB order of the other two sources.
                    const int ours = int((got >> (16 - 8 * ch)) & 0xFF);
                    worst = std::max(worst, std::abs(ours - reference(x, y, ch)));
                    worst_magick = std::max(worst_magick, std::abs(ours - int(magick[ch])));
                    if (std::abs(ours - int(magick[ch])) <= 2) ++near_magick;
                }
            }
        EXPECT_LE(worst, 1);
        // ImageMagick's floating-point build keeps the overshoot of the
        // kernel's negative lobes between its two passes, as the pass's one
        // weighted sum does (the 16-bit build clamps it, which moved its
        // results up to 8 levels at the picture's hard edges); where the tap
        // windows differ, a texel centre lies exactly at the support's end
        // and weighs 0. So every value is within 2.
        EXPECT_LE(worst_magick, 2);
        // This holds exactly when the bound above does. When it fails, the count tells how many
        // values are off, which the worst difference can't.
        EXPECT_EQ(near_magick, size_t(r.dw) * r.dh * 3);
        // Beyond the destination the red window stays.
        EXPECT_EQ(shown.pixel(r.dw, 0) & 0xFFFFFF, 0xFF0000u);
    }
}

TEST_F(D3d9Processing, TheMipChainGivesBoxMeans) {
    // 64 to 16 is two halvings, so each destination pixel should be the mean of a 4 x 4 block of
    // source texels.
    constexpr int S = 64, D = 16;
    // The fixed seed gives the same noise on each run. Noise makes neighbouring texels differ
    // strongly, so a draw that sampled only a few of the 16 would miss the mean by far more than
    // the tolerance.
    std::mt19937 rng(11);
    std::vector<uint8_t> bgra(S * S * 4);
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(rng());
    for (bool ex : {false, true}) {
        SCOPED_TRACE(ex ? "9Ex" : "9");
        auto c = make(ex);
        ASSERT_TRUE(c);
        auto p = picture(c, 1, S, S, 2);
        ASSERT_TRUE(p);
        p->UpdateData(bgra.data());
        const auto shown = draw(c, p.get(), {0, 0, S, S}, {0, 0, D, D});
        ASSERT_FALSE(impl(c)->Failed());
        int worst = 0;
        for (int y = 0; y < D; ++y)
            for (int x = 0; x < D; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    int sum = 0;
                    for (int j = 0; j < 4; ++j)
                        for (int i = 0; i < 4; ++i) sum += bgra[((4 * y + j) * S + 4 * x + i) * 4 + 2 - ch];
                    const int ours = int((shown.pixel(x, y) >> (16 - 8 * ch)) & 0xFF);
                    // sum / 16 drops the fraction, so the tolerance of 2 has to cover that as well
                    // as the rounding of the mip levels.
                    worst = std::max(worst, std::abs(ours - sum / 16));
                }
        EXPECT_LE(worst, 2);
    }
}

// A twin drawn 1:1 shows what the plain picture shows; a blending RGB twin
// blends only into its intermediate and covers the window opaquely.
TEST_F(D3d9Processing, TwinsDrawOpaquelyWhatThePictureShows) {
    constexpr int W = 96, H = 54;
    const auto i420 = Ffmpeg("testsrc2", W, H, "yuv420p");
    if (i420.size() != size_t{W} * H * 3 / 2) VANTOR_SKIP_OR_FAIL() << "ffmpeg could not make the frame";
    auto c = make();
    ASSERT_TRUE(c);
    const OrreryRect whole{0, 0, W, H};
    auto plain = picture(c, 6, W, H, 0, 2);
    auto twin = picture(c, 6, W, H, 3, 2);
    ASSERT_TRUE(plain && twin);
    ASSERT_NE(dynamic_cast<CDrawPic_D3d9_YUV420Planar_Processing*>(twin.get()), nullptr);
    plain->UpdateData(i420.data());
    twin->UpdateData(i420.data());
    // Both draws start from the same red window and the same upload, so a difference can only come
    // from the path through the intermediate.
    const auto a = draw(c, plain.get(), whole, whole);
    const auto b = draw(c, twin.get(), whole, whole);
    int worst = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int ch = 0; ch < 3; ++ch)
                worst = std::max(worst, std::abs(int((a.pixel(x, y) >> (8 * ch)) & 0xFF) -
                                                 int((b.pixel(x, y) >> (8 * ch)) & 0xFF)));
    EXPECT_LE(worst, 1);

    // Fully transparent BGRA with the blend flag: the plain picture lets the
    // red window through, the twin shows its (black) intermediate.
    std::vector<uint8_t> clear(size_t{W} * H * 4, 0);
    auto rgb = picture(c, 4, W, H, 0);
    auto rgb_twin = picture(c, 4, W, H, 2);
    ASSERT_TRUE(rgb && rgb_twin);
    for (auto* p : {rgb.get(), rgb_twin.get()}) {
        p->SetBlend(true);
        p->UpdateData(clear.data());
    }
    // Position (10, 10) lies inside the 96 x 54 destination, so red there means it shows through
    // the picture, not that the picture missed it.
    EXPECT_EQ(draw(c, rgb.get(), whole, whole).pixel(10, 10) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(draw(c, rgb_twin.get(), whole, whole).pixel(10, 10) & 0xFFFFFF, 0x000000u);
    EXPECT_FALSE(impl(c)->Failed());
}

class D3d9Doubling : public D3d9Processing {
protected:
    // Null for any other class of picture, so tests assert on it before they use the result.
    static CDrawPic_D3d9_YUV420Planar_WithDcc* dcc(const com_ptr<IDrawPicture>& p) {
        return dynamic_cast<CDrawPic_D3d9_YUV420Planar_WithDcc*>(p.get());
    }
    // The doubled luma's red channel.
    static std::vector<uint8_t> Doubled(const com_ptr<IDrawPicture>& p, uint32_t* w = nullptr, uint32_t* h = nullptr) {
        gpu::UINT tw = 0, th = 0;
        const auto bytes = gpu::d3d9_texture_bytes(dcc(p)->DoubledLuma(), 0, &tw, &th);
        std::vector<uint8_t> out(size_t{tw} * th);
        // Takes byte 2 of every four-byte texel and packs the values without row padding, so
        // callers index the result as y * width + x.
        for (size_t i = 0; i < out.size(); ++i) out[i] = bytes[4 * i + 2];
        if (w) *w = tw;
        if (h) *h = th;
        return out;
    }
};

TEST_F(D3d9Doubling, WhenItDoublesAndWhenItRecomputes) {
    auto c = make();
    ASSERT_TRUE(c);
    struct row {
        const char* what;
        int w, h;
        OrreryRect src, dst;
        int32_t flags;
        bool doubles;
    } rows[] = {
        {"enlarged 640 x 360", 640, 360, {0, 0, 640, 360}, {0, 0, 1280, 720}, 8, true},
        {"same size", 640, 360, {0, 0, 640, 360}, {0, 0, 640, 360}, 8, false},
        {"smaller", 640, 360, {0, 0, 640, 360}, {0, 0, 320, 180}, 8, false},
        {"960 x 540", 960, 540, {0, 0, 960, 540}, {0, 0, 1920, 1080}, 8, true},
        {"961 x 540", 962, 540, {0, 0, 961, 540}, {0, 0, 1920, 1080}, 8, false},
        {"bit 3 clear", 640, 360, {0, 0, 640, 360}, {0, 0, 1280, 720}, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> frame(size_t(r.w) * r.h * 3 / 2, 90);
        auto p = picture(c, 6, r.w, r.h, 1);
        ASSERT_TRUE(dcc(p));
        p->SetFlags(r.flags);
        p->UpdateData(frame.data());
        draw(c, p.get(), r.src, r.dst);
        ASSERT_FALSE(impl(c)->Failed());
        EXPECT_EQ(dcc(p)->Doublings(), r.doubles ? 1 : 0);
        // A draw that skips the passes leaves the upload marked as not yet doubled, so a later
        // draw that does enlarge still knows it has work to do.
        EXPECT_EQ(dcc(p)->Dirty(), !r.doubles);
        if (!r.doubles) continue;
        // Drawn again without an upload: no new passes; after one: again.
        draw(c, p.get(), r.src, r.dst);
        EXPECT_EQ(dcc(p)->Doublings(), 1);
        // The same bytes are uploaded again: the upload itself calls for new passes, whether or
        // not the content changed.
        p->UpdateData(frame.data());
        draw(c, p.get(), r.src, r.dst);
        EXPECT_EQ(dcc(p)->Doublings(), 2);
    }
}

// Luma 0 in the rows above, 255 below: the new rows keep the flat areas and
// put the half-way value between the last 0-row and the first 255-row.
TEST_F(D3d9Doubling, ALumaStepDoublesIntoHalfWay) {
    constexpr int W = 32, H = 16, Step = 8;
    std::vector<uint8_t> frame(size_t{W} * H * 3 / 2, 128);
    for (int y = 0; y < H; ++y) std::memset(frame.data() + y * W, y < Step ? 0 : 255, W);
    auto c = make();
    ASSERT_TRUE(c);
    auto p = picture(c, 6, W, H, 1);
    ASSERT_TRUE(dcc(p));
    p->SetFlags(8);
    p->UpdateData(frame.data());
    draw(c, p.get(), {0, 0, W, H}, {0, 0, 2 * W, 2 * H});
    ASSERT_EQ(dcc(p)->Doublings(), 1);
    uint32_t dw = 0, dh = 0;
    const auto d = Doubled(p, &dw, &dh);
    ASSERT_EQ(dw, 2u * W);
    ASSERT_EQ(dh, 2u * H);
    for (uint32_t y = 0; y < dh; ++y)
        for (uint32_t x = 0; x < dw; ++x) {
            // Source row r lands on doubled row 2r. With Step 8 the last 0-row, 7, is at row 14
            // and the first 255-row, 8, at row 16, so row 15 between them is the half-way 128. The
            // last row, 31, has no source row below it and has to stay 255.
            const int want = y < 2 * (Step - 1) + 1 ? 0 : y == 2 * (Step - 1) + 1 ? 128 : 255;
            ASSERT_LE(std::abs(int(d[y * dw + x]) - want), 1) << x << "," << y;
        }
}

// The doubled luma equals the Direct3D 11 drawer's (pixel-pass form) within
// 1 and keeps the frame's samples at even positions.
TEST_F(D3d9Doubling, DoubledLumaMatchesTheDirect3D11Drawer) {
    constexpr int W = 160, H = 90;
    const auto frame = Ffmpeg("testsrc2", W, H, "yuv420p");
    if (frame.size() != size_t{W} * H * 3 / 2) VANTOR_SKIP_OR_FAIL() << "ffmpeg could not make the frame";
    std::vector<uint8_t> d3d11;
    {
        gpu::machine_model m = gpu::get_machine_model();
        // With the compute program unbuildable the drawer falls back to its pixel passes. The
        // model is set before the context is made, so the drawer never gets the compute form.
        m.unbuildable_programs = {"orrery.d3d11.cs.upsample"};
        gpu::scoped_machine_model scoped(m);
        IDrawContext* raw = nullptr;
        const OrreryRect rect{0, 0, kWindowW, kWindowH};
        ASSERT_TRUE(MakeDrawCtxD3d11(window_, &rect, 0, 0, &raw));
        auto c11 = com_ptr<IDrawContext>::adopt(raw);
        auto p = picture(c11, 6, W, H, 1);
        auto* drawer = dynamic_cast<CDrawPic_D3d11_YUV420Planar_WithDcc*>(p.get());
        ASSERT_NE(drawer, nullptr);
        p->SetFlags(8);
        p->UpdateData(frame.data());
        draw(c11, p.get(), {0, 0, W, H}, {0, 0, 2 * W, 2 * H});
        ASSERT_EQ(drawer->Doublings(), 1);
        auto* ctx = static_cast<CDrawCtx_D3d11*>(c11.get());
        gpu::D3D11_TEXTURE2D_DESC d;
        drawer->DoubledLuma()->GetDesc(&d);
        // The doubled texture can't be mapped for reading, so it is copied into a staging twin.
        // The description is taken over because CopyResource needs equal sizes and formats, while
        // a staging texture may have no bind flags.
        gpu::D3D11_TEXTURE2D_DESC s = d;
        s.Usage = gpu::D3D11_USAGE_STAGING;
        s.BindFlags = 0;
        s.CPUAccessFlags = gpu::D3D11_CPU_ACCESS_READ;
        gpu::ID3D11Texture2D* staging = nullptr;
        ASSERT_EQ(ctx->Device()->CreateTexture2D(&s, nullptr, &staging), gpu::S_OK);
        ctx->Immediate()->CopyResource(staging, drawer->DoubledLuma());
        gpu::D3D11_MAPPED_SUBRESOURCE map;
        ASSERT_EQ(ctx->Immediate()->Map(staging, 0, gpu::D3D11_MAP_READ, 0, &map), gpu::S_OK);
        // RowPitch can be larger than four bytes per texel, so rows are stepped by it. The values
        // are pushed tightly packed, red byte only, to match what Doubled() returns.
        for (uint32_t y = 0; y < d.Height; ++y)
            for (uint32_t x = 0; x < d.Width; ++x) d3d11.push_back(static_cast<uint8_t*>(map.pData)[y * map.RowPitch + 4 * x + 2]);
        ctx->Immediate()->Unmap(staging, 0);
        staging->Release();
    }
    // The Direct3D 11 context is released at the end of the block above, before these contexts are
    // made on the same window.
    for (bool ex : {false, true}) {
        SCOPED_TRACE(ex ? "9Ex" : "9");
        auto c = make(ex);
        ASSERT_TRUE(c);
        auto p = picture(c, 6, W, H, 1);
        ASSERT_TRUE(dcc(p));
        p->SetFlags(8);
        p->UpdateData(frame.data());
        draw(c, p.get(), {0, 0, W, H}, {0, 0, 2 * W, 2 * H});
        ASSERT_EQ(dcc(p)->Doublings(), 1);
        const auto ours = Doubled(p);
        // Has to stop the test on a mismatch, since the loop below indexes both vectors with one
        // range.
        ASSERT_EQ(ours.size(), d3d11.size());
        int worst = 0;
        for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(d3d11[i])));
        EXPECT_LE(worst, 1);
        // Even positions are compared exactly, not within 1. Sample (3, 1) is frame[163] and has
        // to turn up at row 2, column 6 of the 320-wide result, ours[646].
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) ASSERT_EQ(ours[size_t(2 * y) * 2 * W + 2 * x], frame[size_t(y) * W + x]);
    }
}

// The final draw with the doubled luma fails the picture (and so latches the
// context's failure) when the draw returns a failure, not only when it
// raises.
TEST_F(D3d9Doubling, AFailedFinalDrawFailsThePicture) {
    const OrreryRect src{0, 0, 64, 32}, dst{0, 0, 128, 64};
    auto c = make();
    ASSERT_TRUE(c);
    std::vector<uint8_t> frame(64 * 32 * 3 / 2, 60);
    auto p = picture(c, 6, 64, 32, 1);
    ASSERT_TRUE(dcc(p));
    p->SetFlags(8);
    p->UpdateData(frame.data());
    // This first draw does the doubling, which is what lets the second one go straight to its
    // final draw call.
    draw(c, p.get(), src, dst);
    ASSERT_EQ(dcc(p)->Doublings(), 1);
    ASSERT_FALSE(impl(c)->Failed());
    {
        // Drawn again without an upload: the passes are skipped, the first
        // draw call is the final one.
        gpu::machine_model m = gpu::get_machine_model();
        m.faults = {{"IDirect3DDevice9::DrawPrimitive", gpu::E_FAIL, false, 1}};
        gpu::scoped_machine_model scoped(m);
        // The draw() helper isn't used, because its FillRect would come before the picture's draw
        // and its Present is expected to succeed.
        c->BeginDraw();
        p->SetDest(&src, 0, false, false, 255, &dst);
        p->Draw();
    }
    EXPECT_EQ(dcc(p)->Doublings(), 1);
    EXPECT_TRUE(impl(c)->Failed());
}

TEST_F(D3d9Doubling, WithoutPixelShaderThreeItIsThePlanarPicture) {
    gpu::machine_model m = gpu::default_machine_model();
    m.adapters[0].d3d9.ps_major = 2;
    gpu::scoped_machine_model scoped(m);
    auto c = make();
    ASSERT_TRUE(c);
    auto p = picture(c, 6, 64, 32, 1);
    ASSERT_TRUE(p);
    // The null check matters as well as the next cast, since a cast to a base class would also
    // succeed for a class derived from it.
    EXPECT_EQ(dcc(p), nullptr);
    EXPECT_NE(dynamic_cast<CDrawPic_D3d9_YUV420Planar*>(p.get()), nullptr);
}

TEST_F(D3d9Doubling, ThirtySlowPassesSwitchTheDoublingOff) {
    // Time moves only when the test advances it, so the pass times don't depend on the machine. It
    // is installed before the context is made.
    compat::manual_clock clock(1000);
    compat::scoped_clock_source use(clock);
    auto c = make();
    ASSERT_TRUE(c);
    std::vector<uint8_t> frame(64 * 32 * 3 / 2, 60);
    auto p = picture(c, 6, 64, 32, 1);
    ASSERT_TRUE(dcc(p));
    p->SetFlags(8);
    const OrreryRect src{0, 0, 64, 32}, dst{0, 0, 128, 64};
    // The clock has to move between Draw and Present, which the draw() helper doesn't allow for.
    // The upload in every frame is needed too: without it the passes would be skipped and there
    // would be nothing slow to count.
    auto slow_frame = [&] {
        p->UpdateData(frame.data());
        c->BeginDraw();
        p->SetDest(&src, 0, false, false, 255, &dst);
        p->Draw();
        clock.advance_ms(40);
        c->Present();
    };
    for (int i = 0; i < 29; ++i) slow_frame();
    EXPECT_EQ(dcc(p)->Doublings(), 29);
    EXPECT_TRUE(impl(c)->PassTimer().IsPathAllowed());
    // The 30th frame still doubles, as the path is allowed when it draws, and the path is found
    // closed once that frame is presented. The two frames after it upload and draw without
    // doubling, so the count stays at 30 and the context doesn't fail.
    slow_frame();
    EXPECT_FALSE(impl(c)->PassTimer().IsPathAllowed());
    slow_frame();
    slow_frame();
    EXPECT_EQ(dcc(p)->Doublings(), 30);
    EXPECT_FALSE(impl(c)->Failed());
}

}  // namespace
