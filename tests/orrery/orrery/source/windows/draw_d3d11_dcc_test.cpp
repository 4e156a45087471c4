// The luma-doubling drawer: the pixel and the compute forms agree, keep the
// source at even positions, and beat ffmpeg's bilinear doubling of a
// 2x-downscaled picture (testsrc2 and Mandelbrot); when it doubles, when it
// recomputes, and the pass timer that switches it off after 30 slow passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compat/clock/clock.h"
#include "compat/gpu/machine_model.h"
#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/windows/draw_d3d11.h"
#include "orrery/orrery/source/windows/draw_d3d11_dcc.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gpu = compat::gpu;

constexpr const char* kClass = "D3d11DccTest";

// The window exists to give the draw context something to present to, so its messages all go to
// the default handling.
win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

std::vector<uint8_t> Ffmpeg(const std::string& filter, int w, int h, const char* pix_fmt = "yuv420p",
                            const char* source = "testsrc2") {
    // Asks ffmpeg for a single generated frame as raw bytes on its output pipe. A yuv420p frame
    // has w * h * 3 / 2 bytes, 21600 for 160 x 90; a failed run gives an empty vector, so callers
    // check the size.
    const auto r = test_support::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                              std::string(source) + "=s=" + std::to_string(w) + "x" + std::to_string(h),
                                              "-frames:v", "1", "-vf", filter, "-pix_fmt", pix_fmt, "-f", "rawvideo",
                                              "pipe:1"});
    return r.status == 0 ? std::vector<uint8_t>(r.out.begin(), r.out.end()) : std::vector<uint8_t>{};
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // Identical pictures have no error to divide by and get a fixed 99 dB. Otherwise this is 10 *
    // log10(255^2 / mean squared error): a difference of 1 in every byte gives about 48.1 dB.
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / se);
}

class D3d11Dcc : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The headless backend is chosen before the class is registered and before any window is
        // made, so the suite needs no display.
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    void SetUp() override {
        window_ = win::create_window(0, kClass, u"dcc", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 400, 240, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override { win::destroy_window(window_); }

    com_ptr<IDrawContext> make() {
        IDrawContext* raw = nullptr;
        const OrreryRect rect{0, 0, 400, 240};
        if (!MakeDrawCtxD3d11(window_, &rect, 0, 0, &raw)) return {};
        // The raw pointer already carries the creator's reference, and adopt takes that over. On
        // failure the result is empty, which the tests assert against before use.
        return com_ptr<IDrawContext>::adopt(raw);
    }

    // A doubling picture of a w x h I420 frame, uploaded.
    com_ptr<IDrawPicture> picture(const com_ptr<IDrawContext>& c, int w, int h, const std::vector<uint8_t>& frame) {
        const int32_t size[2] = {w, h};
        const OrreryRect valid{0, 0, w, h};
        com_ptr<IDrawPicture> p;
        if (c->CreatePicture(6, 0, size, &valid, 1, 1, p.put()) != err::ok) return {};
        // Bit 8 asks for the doubling and is set before the first upload. UpdateData is given no
        // length, so the frame must hold the full w * h * 3 / 2 bytes.
        p->SetFlags(8);
        p->UpdateData(frame.data());
        return p;
    }

    // One complete frame in the order the context expects: begin, clip, destination, draw,
    // present. The clip is the whole 400 x 240 window, whatever the size of the destination.
    static void Frame(const com_ptr<IDrawContext>& c, IDrawPicture* p, const OrreryRect& src, const OrreryRect& dst) {
        c->BeginDraw();
        const OrreryRect clip{0, 0, 400, 240};
        c->SetClipRect(&clip);
        p->SetDest(&src, 0, false, false, 255, &dst);
        p->Draw();
        c->Present();
    }

    // The doubled luma as bytes (the red channel of the pass form).
    static std::vector<uint8_t> Doubled(const com_ptr<IDrawContext>& c, IDrawPicture* p) {
        // A picture of another class yields an empty result, which the callers' size checks turn
        // into a failure.
        auto* dcc = dynamic_cast<CDrawPic_D3d11_YUV420Planar_WithDcc*>(p);
        if (!dcc) return {};
        gpu::ID3D11Device* device = static_cast<CDrawCtx_D3d11*>(c.get())->Device();
        gpu::ID3D11DeviceContext* ctx = static_cast<CDrawCtx_D3d11*>(c.get())->Immediate();
        gpu::D3D11_TEXTURE2D_DESC d;
        dcc->DoubledLuma()->GetDesc(&d);
        gpu::D3D11_TEXTURE2D_DESC s = d;
        // The drawer's texture is not made for reading by the CPU, so it is copied into a staging
        // twin. Staging resources may have no bind flags and need read access for Map.
        s.Usage = gpu::D3D11_USAGE_STAGING;
        s.BindFlags = 0;
        s.CPUAccessFlags = gpu::D3D11_CPU_ACCESS_READ;
        gpu::ID3D11Texture2D* staging = nullptr;
        if (gpu::FAILED(device->CreateTexture2D(&s, nullptr, &staging))) return {};
        ctx->CopyResource(staging, dcc->DoubledLuma());
        gpu::D3D11_MAPPED_SUBRESOURCE m;
        std::vector<uint8_t> out;
        if (gpu::SUCCEEDED(ctx->Map(staging, 0, gpu::D3D11_MAP_READ, 0, &m))) {
            // The two forms keep the luma in different formats. In BGRA the red byte of pixel x is
            // at 4 * x + 2, so 14 for x = 3; otherwise there is one byte per pixel. Rows are
            // stepped by RowPitch, which can exceed the visible width.
            const bool bgra = d.Format == gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
            for (uint32_t y = 0; y < d.Height; ++y)
                for (uint32_t x = 0; x < d.Width; ++x)
                    out.push_back(static_cast<uint8_t*>(m.pData)[y * m.RowPitch + (bgra ? 4 * x + 2 : x)]);
            ctx->Unmap(staging, 0);
        }
        staging->Release();
        return out;
    }

    // The bytes of a buffer, read through a staging copy.
    static std::vector<uint8_t> BufferBytes(const com_ptr<IDrawContext>& c, gpu::ID3D11Buffer* buffer) {
        gpu::ID3D11Device* device = static_cast<CDrawCtx_D3d11*>(c.get())->Device();
        gpu::ID3D11DeviceContext* ctx = static_cast<CDrawCtx_D3d11*>(c.get())->Immediate();
        gpu::D3D11_BUFFER_DESC d;
        buffer->GetDesc(&d);
        // Same route as for the texture: only usage, bind flags and access change, so the copy
        // keeps the byte width that CopyResource needs to match.
        d.Usage = gpu::D3D11_USAGE_STAGING;
        d.BindFlags = 0;
        d.CPUAccessFlags = gpu::D3D11_CPU_ACCESS_READ;
        gpu::ID3D11Buffer* staging = nullptr;
        if (gpu::FAILED(device->CreateBuffer(&d, nullptr, &staging))) return {};
        ctx->CopyResource(staging, buffer);
        gpu::D3D11_MAPPED_SUBRESOURCE m;
        std::vector<uint8_t> out;
        if (gpu::SUCCEEDED(ctx->Map(staging, 0, gpu::D3D11_MAP_READ, 0, &m))) {
            out.assign(static_cast<uint8_t*>(m.pData), static_cast<uint8_t*>(m.pData) + d.ByteWidth);
            ctx->Unmap(staging, 0);
        }
        staging->Release();
        return out;
    }
    template <class T>
    static std::vector<T> As(const std::vector<uint8_t>& bytes) {
        // Copies whole elements into correctly aligned storage, so 16 bytes become four values. An
        // empty read stays empty and then fails the comparison with the expected list.
        std::vector<T> out(bytes.size() / sizeof(T));
        if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
        return out;
    }

    win::hwnd window_ = nullptr;
};

TEST_F(D3d11Dcc, PixelAndComputeFormsAgreeAndKeepTheSource) {
    constexpr int W = 160, H = 90;
    const auto frame = Ffmpeg("format=yuv420p", W, H);
    if (frame.size() != W * H * 3 / 2) VANTOR_SKIP_OR_FAIL() << "ffmpeg could not make the frame";
    std::vector<uint8_t> forms[2];
    for (int form = 0; form < 2; ++form) {
        gpu::machine_model m = gpu::get_machine_model();
        // Making the upsample program unbuildable leaves the context without a compute shader,
        // which forces the pixel passes. Form 0 is the dispatch and form 1 the passes. The model
        // must be in place before make, since the shader is looked for right after it.
        if (form == 1) m.unbuildable_programs = {"orrery.d3d11.cs.upsample"};
        gpu::scoped_machine_model scoped(m);
        auto c = make();
        ASSERT_TRUE(c);
        EXPECT_EQ(static_cast<CDrawCtx_D3d11*>(c.get())->ComputeShader() != nullptr, form == 0);
        auto p = picture(c, W, H, frame);
        ASSERT_TRUE(p);
        Frame(c, p.get(), {0, 0, W, H}, {0, 0, 2 * W, 2 * H});
        EXPECT_EQ(dynamic_cast<CDrawPic_D3d11_YUV420Planar_WithDcc*>(p.get())->Doublings(), 1);
        forms[form] = Doubled(c, p.get());
        // The doubled plane has 320 x 180 = 57600 bytes; the check also guards the indexing that
        // follows, where source pixel (x, y) is expected at (2x, 2y).
        ASSERT_EQ(forms[form].size(), size_t{4 * W * H});
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                ASSERT_EQ(forms[form][(2 * y) * 2 * W + 2 * x], frame[y * W + x]) << form << " at " << x << "," << y;
    }
    // The forms agree within 1 except where the dispatch's regularised
    // comparison (the +40 terms of its constants) picks another mean than
    // the passes' plain ratio: a few texels of weak, nearly balanced gradients.
    int worst = 0;
    size_t apart = 0;
    for (size_t i = 0; i < forms[0].size(); ++i) {
        const int d = std::abs(forms[0][i] - forms[1][i]);
        if (d > 1) ++apart;
        worst = std::max(worst, d);
    }
    // For 57600 texels the limit is 28 that differ by more than 1, and no texel may differ by more
    // than 8.
    EXPECT_LE(apart, forms[0].size() / 2000);
    EXPECT_LE(worst, 8);
}

TEST_F(D3d11Dcc, FlatStaysFlatAndDoublingBeatsBilinear) {
    constexpr int W = 160, H = 90;
    auto c = make();
    ASSERT_TRUE(c);
    {
        std::vector<uint8_t> flat(W * H * 3 / 2, 77);
        auto p = picture(c, W, H, flat);
        Frame(c, p.get(), {0, 0, W, H}, {0, 0, 2 * W, 2 * H});
        for (uint8_t v : Doubled(c, p.get())) ASSERT_EQ(v, 77);
    }
    // A half-size picture on the doubling's grid (it keeps the source at even
    // positions), doubled by the drawer and by ffmpeg's bilinear scaler from
    // the same bytes; the doubling must come at least as close to the
    // original (luma PSNR). The half is taken from the even pixels after a
    // 1-2-1 filter, as a downscale does; on ffmpeg's Mandelbrot picture also
    // from the bare even pixels. (Bare decimation of testsrc2 aliases its
    // flat blocks and hard edges so much that plain pixel replication beats
    // every interpolator there, ffmpeg's bilinear included.)
    struct half_case {
        const char* source;
        bool filtered;
    };
    for (const half_case hc : {half_case{"mandelbrot", false}, half_case{"mandelbrot", true}, half_case{"testsrc2", true}}) {
        const auto original = Ffmpeg("format=gray", 2 * W, 2 * H, "gray", hc.source);
        ASSERT_EQ(original.size(), size_t{4 * W * H}) << "ffmpeg could not make the " << hc.source << " picture";
        // Both chroma planes stay at the neutral 128; only the first W * H bytes are filled from
        // the picture.
        std::vector<uint8_t> small(W * H * 3 / 2, 128);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Coordinates are clamped to the picture, so the filter repeats the border pixels
                // when it reaches one step outside.
                auto at = [&](int yy, int xx) {
                    return int{original[std::clamp(yy, 0, 2 * H - 1) * 2 * W + std::clamp(xx, 0, 2 * W - 1)]};
                };
                // The bare pixel is weighted by 16 so that both cases share the rounding below:
                // (16 * p + 8) >> 4 gives back p exactly.
                int sum = 16 * at(2 * y, 2 * x);
                if (hc.filtered) {
                    sum = 0;
                    // The product of 1-2-1 in both directions weighs the centre 4, its direct
                    // neighbours 2 and the corners 1, a total of 16. The largest sum, 4080, still
                    // shifts down to 255 and fits a byte.
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) sum += (2 - std::abs(dy)) * (2 - std::abs(dx)) * at(2 * y + dy, 2 * x + dx);
                }
                small[y * W + x] = static_cast<uint8_t>((sum + 8) >> 4);
            }
        test_support::run_options in;
        // ffmpeg is told to expect grey input, so only the luma plane is piped in and the chroma
        // bytes behind it are left out.
        in.input.assign(small.begin(), small.begin() + W * H);
        const auto up = test_support::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                                                   "gray", "-s", std::to_string(W) + "x" + std::to_string(H), "-i", "pipe:0",
                                                   "-vf", "scale=" + std::to_string(2 * W) + ":" + std::to_string(2 * H) +
                                                              ":flags=bilinear",
                                                   "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"},
                                                  in);
        const std::vector<uint8_t> bilinear(up.out.begin(), up.out.end());
        // A failed ffmpeg run shows up here as a wrong size, before the bytes are compared pixel
        // by pixel.
        ASSERT_EQ(bilinear.size(), original.size());
        auto p = picture(c, W, H, small);
        Frame(c, p.get(), {0, 0, W, H}, {0, 0, 2 * W, 2 * H});
        const auto doubled = Doubled(c, p.get());
        ASSERT_EQ(doubled.size(), original.size());
        const double ours = Psnr(doubled.data(), original.data(), original.size());
        const double theirs = Psnr(bilinear.data(), original.data(), original.size());
        std::printf("%s, half from the %s: doubling %.2f dB, ffmpeg bilinear %.2f dB\n", hc.source,
                    hc.filtered ? "1-2-1 filtered even pixels" : "bare even pixels", ours, theirs);
        EXPECT_GE(ours, theirs) << hc.source << (hc.filtered ? " filtered" : " bare");
    }
}

TEST_F(D3d11Dcc, WhenItDoublesAndWhenItRecomputes) {
    auto c = make();
    ASSERT_TRUE(c);
    // The destinations are all larger than the window, so the decision rests on the requested
    // sizes rather than on what is visible. One extra pixel each way is enough for 960 x 540,
    // while 1280 x 720 is drawn plain even when enlarged.
    const struct {
        const char* what;
        int w, h;
        OrreryRect dst;
        bool doubles;
    } rows[] = {
        {"640 x 360 into 1280 x 720", 640, 360, {0, 0, 1280, 720}, true},
        {"1280 x 720 into 1920 x 1080", 1280, 720, {0, 0, 1920, 1080}, false},
        {"960 x 540 enlarged", 960, 540, {0, 0, 961, 541}, true},
        {"same size", 640, 360, {0, 0, 640, 360}, false},
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> frame(size_t(r.w) * r.h * 3 / 2, 90);
        auto p = picture(c, r.w, r.h, frame);
        ASSERT_TRUE(p) << r.what;
        Frame(c, p.get(), {0, 0, r.w, r.h}, r.dst);
        // Each row has its own new picture, so the counter starts from zero and shows the decision
        // for that one frame.
        EXPECT_EQ(dynamic_cast<CDrawPic_D3d11_YUV420Planar_WithDcc*>(p.get())->Doublings(), r.doubles ? 1 : 0) << r.what;
    }
    std::vector<uint8_t> frame(64 * 32 * 3 / 2, 60);
    auto p = picture(c, 64, 32, frame);
    auto* dcc = dynamic_cast<CDrawPic_D3d11_YUV420Planar_WithDcc*>(p.get());
    const OrreryRect src{0, 0, 64, 32}, dst{0, 0, 128, 64};
    Frame(c, p.get(), src, dst);
    Frame(c, p.get(), src, dst);  // an unchanged frame is not doubled again
    EXPECT_EQ(dcc->Doublings(), 1);
    p->SetFlags(0);
    p->UpdateData(frame.data());  // a new frame without the bit: drawn plain, stays dirty
    Frame(c, p.get(), src, dst);
    EXPECT_EQ(dcc->Doublings(), 1);
    // Drawing plain must not clear the dirty state; otherwise setting the bit again would reuse
    // the doubled luma of the older frame.
    EXPECT_TRUE(dcc->Dirty());
    p->SetFlags(8);  // no upload: the waiting frame is doubled once
    Frame(c, p.get(), src, dst);
    Frame(c, p.get(), src, dst);
    EXPECT_EQ(dcc->Doublings(), 2);
    p->SetFlags(0);
    p->SetFlags(8);  // nothing new: the doubled luma is reused
    Frame(c, p.get(), src, dst);
    EXPECT_EQ(dcc->Doublings(), 2);
}

TEST_F(D3d11Dcc, ThirtySlowPassesSwitchTheDoublingOff) {
    // The clock is declared first and installed before the context is made, so all timing in the
    // test follows it, and it outlives the context and the picture at the end.
    compat::manual_clock clock(1000);
    compat::scoped_clock_source use(clock);
    auto c = make();
    ASSERT_TRUE(c);
    std::vector<uint8_t> frame(64 * 32 * 3 / 2, 60);
    auto p = picture(c, 64, 32, frame);
    auto* dcc = dynamic_cast<CDrawPic_D3d11_YUV420Planar_WithDcc*>(p.get());
    const OrreryRect src{0, 0, 64, 32}, dst{0, 0, 128, 64};
    auto slow_frame = [&] {
        // The upload marks the picture dirty, so each frame needs a new doubling; without it the
        // later frames would reuse the first result and time no pass.
        p->UpdateData(frame.data());
        c->BeginDraw();
        const OrreryRect clip{0, 0, 400, 240};
        c->SetClipRect(&clip);
        p->SetDest(&src, 0, false, false, 255, &dst);
        p->Draw();
        // The time passes between Draw and Present, so this one 40 ms step falls inside the frame
        // whose passes are being timed.
        clock.advance_ms(40);
        c->Present();
    };
    // Stops one short of the limit: after 29 slow frames the path is still allowed, and the next
    // one switches it off.
    for (int i = 0; i < 29; ++i) slow_frame();
    EXPECT_EQ(dcc->Doublings(), 29);
    EXPECT_TRUE(static_cast<CDrawCtx_D3d11*>(c.get())->PassTimer().IsPathAllowed());
    slow_frame();
    EXPECT_FALSE(static_cast<CDrawCtx_D3d11*>(c.get())->PassTimer().IsPathAllowed());
    slow_frame();
    slow_frame();
    // The 30th frame was still doubled, since its slowness is known only afterwards. The two
    // uploads after it are drawn without doubling, so the count stays at 30.
    EXPECT_EQ(dcc->Doublings(), 30);
}

}  // namespace

namespace {

// The constants of the passes follow the picture size; the dispatch leaves
// its `picSize` (the last valid coordinates, int32) in A until the next
// SetDest writes the pass constants again.
TEST_F(D3d11Dcc, ConstantBuffersHoldThePassParametersAndTheDispatchSize) {
    constexpr int W = 160, H = 90;
    const float w = W, h = H;
    // For 160 x 90 the first buffer holds 160, 90, 0.00625 and 1 / 90, and the second holds one
    // and two texel steps. They are compared exactly, so they are computed in float in this same
    // form.
    const std::vector<float> a{w, h, 1 / w, 1 / h}, b{1 / w, 1 / h, 2 / w, 2 / h};
    // Offsets of 0.5, 1.5, 2.5 and 3.5 texels on the doubled 320 x 180 grid, as pairs of x and y.
    const std::vector<float> cc{0.5f / (2 * w), 0.5f / (2 * h), 1.5f / (2 * w), 1.5f / (2 * h),
                                2.5f / (2 * w), 2.5f / (2 * h), 3.5f / (2 * w), 3.5f / (2 * h)};
    const std::vector<uint8_t> frame(W * H * 3 / 2, 100);
    for (const bool compute : {true, false}) {
        gpu::machine_model m = gpu::get_machine_model();
        if (!compute) m.unbuildable_programs = {"orrery.d3d11.cs.upsample"};
        gpu::scoped_machine_model scoped(m);
        auto c = make();
        ASSERT_TRUE(c);
        ASSERT_EQ(static_cast<CDrawCtx_D3d11*>(c.get())->ComputeShader() != nullptr, compute);
        auto p = picture(c, W, H, frame);
        ASSERT_TRUE(p);
        auto* dcc = dynamic_cast<CDrawPic_D3d11_YUV420Planar_WithDcc*>(p.get());
        const OrreryRect src{0, 0, W, H}, dst{0, 0, 2 * W, 2 * H};
        // No draw has happened yet, so the three checks below show that SetDest alone writes the
        // pass constants.
        p->SetDest(&src, 0, false, false, 255, &dst);
        EXPECT_EQ(As<float>(BufferBytes(c, dcc->DccConstants(0))), a) << compute;
        EXPECT_EQ(As<float>(BufferBytes(c, dcc->DccConstants(1))), b) << compute;
        EXPECT_EQ(As<float>(BufferBytes(c, dcc->DccConstants(2))), cc) << compute;
        Frame(c, p.get(), src, dst);
        EXPECT_EQ(dcc->Doublings(), 1);
        // After the dispatch the first buffer reads as integers 159, 89, 0, 0. The pixel passes do
        // not reuse it, so there it still holds the floats.
        if (compute)
            EXPECT_EQ(As<int32_t>(BufferBytes(c, dcc->DccConstants(0))), (std::vector<int32_t>{W - 1, H - 1, 0, 0}));
        else
            EXPECT_EQ(As<float>(BufferBytes(c, dcc->DccConstants(0))), a);
        // The rectangles are the same as before, so this also shows that SetDest rewrites the
        // buffer when nothing has moved.
        p->SetDest(&src, 0, false, false, 255, &dst);
        EXPECT_EQ(As<float>(BufferBytes(c, dcc->DccConstants(0))), a) << compute;
    }
}

}  // namespace

namespace {

// Creation stops at the first constant buffer the device refuses: the ones
// after it are never made, and the context takes the failed state.
TEST_F(D3d11Dcc, ConstantBuffersStopAtTheFirstRefusal) {
    // CreatePicture's buffers in order: vertex buffer, picture constants,
    // the passes' quad, then A, B and C.
    const struct {
        const char* what;
        // For the second row the vertex buffer, the picture constants, the quad and A succeed,
        // which makes 4, and the fifth creation, B, is refused.
        int made_before;  // buffers made before the refused one
        bool a, b, c;
    } rows[] = {{"A refused", 3, false, false, false},
                {"B refused", 4, true, false, false},
                {"C refused", 5, true, true, false}};
    for (const auto& r : rows) {
        // The context is made before the rules are installed, so buffers it creates for itself do
        // not use up the count.
        auto c = make();
        ASSERT_TRUE(c) << r.what;
        gpu::machine_model m = gpu::get_machine_model();
        // The first rule lets the given number of creations through and the second refuses a
        // single one. Because a further creation could succeed again, a null buffer after the
        // refused one proves that creation really stopped.
        m.faults = {{"ID3D11Device::CreateBuffer", gpu::S_OK, false, r.made_before},
                    {"ID3D11Device::CreateBuffer", gpu::E_OUTOFMEMORY, false, 1}};
        gpu::scoped_machine_model scoped(m);
        const int32_t size[2] = {64, 32};
        const OrreryRect valid{0, 0, 64, 32};
        com_ptr<IDrawPicture> p;
        // The refusal does not show in this result: CreatePicture still answers ok and hands out
        // the picture, and the context's Failed state is where the caller learns of it.
        ASSERT_EQ(c->CreatePicture(6, 0, size, &valid, 1, 1, p.put()), err::ok) << r.what;
        auto* dcc = dynamic_cast<CDrawPic_D3d11_YUV420Planar_WithDcc*>(p.get());
        ASSERT_NE(dcc, nullptr) << r.what;
        EXPECT_EQ(dcc->DccConstants(0) != nullptr, r.a) << r.what;
        EXPECT_EQ(dcc->DccConstants(1) != nullptr, r.b) << r.what;
        EXPECT_EQ(dcc->DccConstants(2) != nullptr, r.c) << r.what;
        EXPECT_TRUE(static_cast<CDrawCtx_D3d11*>(c.get())->Failed()) << r.what;
    }
}

}  // namespace
