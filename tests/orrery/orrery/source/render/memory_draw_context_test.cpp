// The memory draw context and its pictures: the canvas's size and frame,
// the creation refusals, I420 pictures under every rotation with mirror and
// flip against libyuv compositions (exact), BGRX against libyuv's ARGBToI420,
// a one-pixel picture's colour (pure red is (82, 90, 240)) filled and blended
// with alpha 127, straight-alpha blending against the blend model, even
// destinations, the clip, one-wide pictures, and the render context over it.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/render/memory_draw_context.h"
#include "orrery/orrery/source/render/memory_pictures.h"

namespace {

using namespace Orrery;

// The seed is a copy and the step wraps in 32 bits, so one seed gives the same bytes on each run.
// Each byte takes bits 16 to 23 of the new state, which vary more than the low ones. Tests that
// need a picture and a background pass two seeds, so the two are unrelated.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    return v;
}

// A draw context with a W x H canvas, clipped to all of it.
class Canvas {
public:
    // BeginDraw has to come before anything that touches pixels: it makes the canvas, and GetFrame
    // fails until then. The checks are EXPECT because gtest does not allow ASSERT in a
    // constructor, so a failed step is reported and the test goes on.
    Canvas(int32_t w, int32_t h) : w_(w), h_(h) {
        const OrreryRect rect{0, 0, w, h};
        EXPECT_EQ(CMemoryDrawCtx_I420::Create(&rect, draw.put()), err::ok);
        EXPECT_EQ(draw.query(IID_IMemoryDrawContext, memory), err::ok);
        EXPECT_EQ(draw->BeginDraw(), err::ok);
        EXPECT_EQ(draw->SetClipRect(&rect), err::ok);
    }
    // The container is released on return, so the pointer is borrowed from the canvas the draw
    // context still holds; do not keep it across another BeginDraw. GetFrame hands out the buffer
    // being drawn into, not a copy, which is why Paint can lay down a background that later draws
    // blend with.
    uint8_t* Pixels() {
        com_ptr<IContainer> frame;
        EXPECT_EQ(memory->GetFrame(frame.put()), err::ok);
        return frame ? GetFrameData(frame.get()) : nullptr;
    }
    // Takes the planes as packed without padding: 32 x 16 gives 512 luma bytes and 128 for each
    // chroma plane, 768 in all. The size is the one passed to the constructor, and a canvas rounds
    // odd sizes down, so tests must ask for even ones.
    std::vector<uint8_t> Bytes() {
        const uint8_t* p = Pixels();
        return std::vector<uint8_t>(p, p + w_ * h_ * 3 / 2);
    }
    // The vector's length decides how much is written, so it must hold exactly one picture of the
    // canvas's size.
    void Paint(const std::vector<uint8_t>& i420) { std::memcpy(Pixels(), i420.data(), i420.size()); }

    // w and h describe the source buffer, rect the part of it that becomes the picture. A refusal
    // is reported here and yields an empty pointer, which some callers assert on before they use
    // it.
    com_ptr<IDrawPicture> Picture(int32_t format, int32_t mode, int32_t w, int32_t h, OrreryRect rect) {
        const int32_t size[2] = {w, h};
        com_ptr<IDrawPicture> p;
        EXPECT_EQ(draw->CreatePicture(format, mode, size, &rect, 0, 1, p.put()), err::ok);
        return p;
    }

    com_ptr<IDrawContext> draw;
    com_ptr<IMemoryDrawContext> memory;

private:
    int32_t w_, h_;
};

// Both odd sides drop to even, 640 x 360, which makes 230400 luma and 115200 chroma bytes. The
// same context then goes through a second canvas and a rectangle too thin to have one.
TEST(MemoryCanvas, SizeAndFrame) {
    const OrreryRect odd{0, 0, 641, 361};
    com_ptr<IDrawContext> draw;
    ASSERT_EQ(CMemoryDrawCtx_I420::Create(&odd, draw.put()), err::ok);
    EXPECT_EQ(CMemoryDrawCtx_I420::Create(&odd, nullptr), err::invalid_argument);
    com_ptr<IMemoryDrawContext> memory;
    ASSERT_EQ(draw.query(IID_IMemoryDrawContext, memory), err::ok);
    com_ptr<IContainer> frame;
    EXPECT_EQ(memory->GetFrame(frame.put()), err::failed) << "no canvas before BeginDraw";
    ASSERT_EQ(draw->BeginDraw(), err::ok);
    ASSERT_EQ(memory->GetFrame(frame.put()), err::ok);
    EXPECT_EQ(GetFrameFormatValue(frame.get()), kFormatI420);
    EXPECT_EQ(GetFrameInt_27A82BF8(frame.get()), 0);
    EXPECT_EQ(GetFrameSize(frame.get()).width, 640);
    EXPECT_EQ(GetFrameSize(frame.get()).height, 360);
    EXPECT_EQ(GetFrameDataLength(frame.get()), 640u * 360 * 3 / 2);
    EXPECT_EQ(frame->SetInt32(key::video_timestamp, 9), err::ok) << "left unlocked for the caller";
    // The next canvas is another buffer; the frame keeps its own.
    ASSERT_EQ(draw->BeginDraw(), err::ok);
    com_ptr<IContainer> next;
    ASSERT_EQ(memory->GetFrame(next.put()), err::ok);
    // The first frame is still held here, so its memory cannot have been recycled and a different
    // address proves a different buffer.
    EXPECT_NE(GetFrameData(next.get()), GetFrameData(frame.get()));
    EXPECT_EQ(memory->GetFrame(nullptr), err::invalid_argument);

    // A width of 1 rounds down to 0, which leaves no canvas. BeginDraw and Present still report
    // success; GetFrame is where the caller learns of it, and it must not hand out the earlier
    // canvas.
    const OrreryRect thin{0, 0, 1, 100};
    ASSERT_EQ(draw->SetRect(&thin), err::ok);
    ASSERT_EQ(draw->BeginDraw(), err::ok);
    com_ptr<IContainer> none;
    EXPECT_EQ(memory->GetFrame(none.put()), err::failed);
    EXPECT_EQ(draw->Present(), err::ok);
}

// The origin (3, 4) must not change the frame, which stays 64 x 48. BeginFrame plays the part here
// that BeginDraw has in the draw context: asking for a frame before it fails.
TEST(MemoryCanvas, RenderContextOverIt) {
    const OrreryRect rect{3, 4, 64, 48};
    com_ptr<IRenderContext> context;
    ASSERT_EQ(CMemoryRenderContext::Create(&rect, context.put()), err::ok);
    EXPECT_EQ(CMemoryRenderContext::Create(&rect, nullptr), err::invalid_argument);
    com_ptr<IMemoryRenderContext> memory;
    ASSERT_EQ(context.query(IID_IMemoryRenderContext, memory), err::ok);
    com_ptr<IRenderContextAccel> accel;
    EXPECT_NE(context.query(IID_IRenderContextAccel, accel), err::ok);
    com_ptr<IContainer> frame;
    EXPECT_NE(memory->GetFrame(frame.put()), err::ok);
    ASSERT_EQ(context->BeginFrame(), err::ok);
    ASSERT_EQ(memory->GetFrame(frame.put()), err::ok);
    EXPECT_EQ(GetFrameSize(frame.get()).width, 64);
    EXPECT_EQ(GetFrameSize(frame.get()).height, 48);
}

TEST(MemoryCanvas, CreationRefusals) {
    Canvas c(32, 32);
    const int32_t size[2] = {16, 16};
    struct Case {
        const char* what;
        int32_t format, variant, kind;
        OrreryRect rect;
        ErrorCode want;
    };
    // Two refusals are kept apart: a format, variant or kind out of range is an invalid argument,
    // while a rectangle that is empty or leaves the 16 x 16 buffer is a failure. {10, 10, 8, 8},
    // for instance, ends at 18. The accepted rows include format 14, variant 1, kind 4 and
    // rectangles one pixel wide or high.
    const Case cases[] = {
        {"format 15", 15, 0, 0, {0, 0, 4, 4}, err::invalid_argument},
        {"format 0", 0, 0, 0, {0, 0, 4, 4}, err::invalid_argument},
        {"variant 2", 1, 2, 0, {0, 0, 4, 4}, err::invalid_argument},
        {"kind 5", 1, 0, 5, {0, 0, 4, 4}, err::invalid_argument},
        {"0 x 5", 1, 0, 0, {0, 0, 0, 5}, err::failed},
        {"1 x 0", 1, 0, 0, {0, 0, 1, 0}, err::failed},
        {"past the buffer", 1, 0, 0, {10, 10, 8, 8}, err::failed},
        {"1 x 1", 14, 1, 4, {3, 3, 1, 1}, err::ok},
        {"1 x 5", 6, 0, 2, {4, 2, 1, 5}, err::ok},
        {"5 x 1", 3, 0, 0, {2, 9, 5, 1}, err::ok},
        {"4 x 4", 12, 0, 0, {0, 0, 4, 4}, err::ok},
    };
    for (const Case& k : cases) {
        com_ptr<IDrawPicture> p;
        EXPECT_EQ(c.draw->CreatePicture(k.format, 0, size, &k.rect, k.variant, k.kind, p.put()), k.want) << k.what;
        EXPECT_EQ(p.get() != nullptr, k.want == err::ok) << k.what;
    }
    const OrreryRect rect{0, 0, 4, 4};
    EXPECT_EQ(c.draw->CreatePicture(1, 0, size, &rect, 0, 0, nullptr), err::invalid_argument);
}

// An I420 picture drawn at its own size under every transform equals libyuv's
// rotation, then mirror (left-right), then flip (top-bottom).
TEST(MemoryPictures, RotationsMirrorsAndFlipsEqualLibyuv) {
    constexpr int32_t kW = 32, kH = 16;
    const std::vector<uint8_t> src = Noise(kW * kH * 3 / 2, 7);
    const libyuv::RotationMode modes[4] = {libyuv::kRotate0, libyuv::kRotate90, libyuv::kRotate180,
                                           libyuv::kRotate270};
    for (int32_t rotation = 0; rotation < 4; ++rotation) {
        for (int flips = 0; flips < 4; ++flips) {
            // Bit 0 of the counter is the top-bottom flip and bit 1 the left-right mirror, so 0 to
            // 3 covers the four combinations and the two loops make 16 draws.
            const bool rows = flips & 1, columns = flips & 2;
            // A quarter turn swaps the sides: 32 x 16 becomes 16 x 32. The area stays 512, so the
            // plane offsets 512 and 640 and the buffer sizes hold for both shapes, while the
            // strides follow ow.
            const int32_t ow = (rotation & 1) ? kH : kW, oh = (rotation & 1) ? kW : kH;
            // libyuv's picture.
            std::vector<uint8_t> turned(src.size()), want(src.size());
            libyuv::I420Rotate(src.data(), kW, src.data() + kW * kH, kW / 2, src.data() + kW * kH * 5 / 4, kW / 2,
                               turned.data(), ow, turned.data() + ow * oh, ow / 2, turned.data() + ow * oh * 5 / 4,
                               ow / 2, kW, kH, modes[rotation]);
            want = turned;
            if (columns) {
                libyuv::I420Mirror(turned.data(), ow, turned.data() + ow * oh, ow / 2, turned.data() + ow * oh * 5 / 4,
                                   ow / 2, want.data(), ow, want.data() + ow * oh, ow / 2,
                                   want.data() + ow * oh * 5 / 4, ow / 2, ow, oh);
            }
            if (rows) {
                // A negative height makes libyuv read the source from its last row upwards. It
                // needs a separate source, because flipping in place would overwrite rows that are
                // still to be read.
                const std::vector<uint8_t> before = want;
                libyuv::I420Copy(before.data(), ow, before.data() + ow * oh, ow / 2, before.data() + ow * oh * 5 / 4,
                                 ow / 2, want.data(), ow, want.data() + ow * oh, ow / 2, want.data() + ow * oh * 5 / 4,
                                 ow / 2, ow, -oh);
            }
            Canvas c(ow, oh);
            com_ptr<IDrawPicture> p = c.Picture(6, 2, kW, kH, {0, 0, kW, kH});
            ASSERT_TRUE(p);
            p->UpdateData(src.data());
            const OrreryRect crop{0, 0, kW, kH}, dest{0, 0, ow, oh};
            p->SetDest(&crop, rotation, rows, columns, 255, &dest);
            p->Draw();
            EXPECT_TRUE(c.Bytes() == want) << "rotation " << rotation << " rows " << rows << " columns " << columns;
        }
    }
}

// Every draw format drawn at its own size against libyuv's conversion of the
// same pixels (YUV sources used as they are, colour mode 2).
TEST(MemoryPictures, EveryFormatAgainstLibyuv) {
    constexpr int32_t kW = 24, kH = 16, kArea = kW * kH;
    const std::vector<uint8_t> bgra = [] {
        std::vector<uint8_t> v = Noise(kArea * 4, 21);
        for (int i = 3; i < kArea * 4; i += 4) v[i] = static_cast<uint8_t>(128 + v[i] / 2);  // alpha 128..255
        return v;
    }();
    std::vector<uint8_t> bgr(kArea * 3), rgb(kArea * 3), rgba(kArea * 4), premultiplied(kArea * 4);
    // libyuv names formats by word order, so in memory ARGB is B, G, R, A, RGB24 is B, G, R, RAW
    // is R, G, B and ABGR is R, G, B, A. These buffers hold one picture, which is why the RGB
    // formats share the expected result rgb_i420.
    libyuv::ARGBToRGB24(bgra.data(), kW * 4, bgr.data(), kW * 3, kW, kH);
    libyuv::ARGBToRAW(bgra.data(), kW * 4, rgb.data(), kW * 3, kW, kH);
    libyuv::ARGBToABGR(bgra.data(), kW * 4, rgba.data(), kW * 4, kW, kH);
    libyuv::ARGBAttenuate(bgra.data(), kW * 4, premultiplied.data(), kW * 4, kW, kH);
    std::vector<uint8_t> bottom_up(bgr.size());
    for (int r = 0; r < kH; ++r) std::memcpy(&bottom_up[r * kW * 3], &bgr[(kH - 1 - r) * kW * 3], kW * 3);
    std::vector<uint8_t> rgb_i420(kArea * 3 / 2);
    libyuv::ARGBToI420(bgra.data(), kW * 4, rgb_i420.data(), kW, rgb_i420.data() + kArea, kW / 2,
                       rgb_i420.data() + kArea * 5 / 4, kW / 2, kW, kH);
    const std::vector<uint8_t> i420 = Noise(kArea * 3 / 2, 22);
    std::vector<uint8_t> yv12(i420.size()), nv12(i420.size()), i420a(kArea * 5 / 2);
    std::memcpy(yv12.data(), i420.data(), kArea);
    // YV12 is I420 with the chroma planes exchanged: V's 96 bytes go to offset 384 and U's to 480.
    std::memcpy(yv12.data() + kArea, i420.data() + kArea * 5 / 4, kArea / 4);
    std::memcpy(yv12.data() + kArea * 5 / 4, i420.data() + kArea, kArea / 4);
    libyuv::I420ToNV12(i420.data(), kW, i420.data() + kArea, kW / 2, i420.data() + kArea * 5 / 4, kW / 2,
                       nv12.data(), kW, nv12.data() + kArea, kW, kW, kH);
    // The buffer has 960 bytes: 576 of I420 and a full-size alpha plane of 384 that stays zero.
    // The draw must still give the whole picture, since blending is not switched on.
    std::memcpy(i420a.data(), i420.data(), i420.size());
    const std::vector<uint8_t> packed = Noise(kArea * 2, 23), i444 = Noise(kArea * 3, 24);
    std::vector<uint8_t> from_yuy2(i420.size()), from_uyvy(i420.size()), from_i444(i420.size());
    libyuv::YUY2ToI420(packed.data(), kW * 2, from_yuy2.data(), kW, from_yuy2.data() + kArea, kW / 2,
                       from_yuy2.data() + kArea * 5 / 4, kW / 2, kW, kH);
    libyuv::UYVYToI420(packed.data(), kW * 2, from_uyvy.data(), kW, from_uyvy.data() + kArea, kW / 2,
                       from_uyvy.data() + kArea * 5 / 4, kW / 2, kW, kH);
    libyuv::I444ToI420(i444.data(), kW, i444.data() + kArea, kW, i444.data() + 2 * kArea, kW, from_i444.data(), kW,
                       from_i444.data() + kArea, kW / 2, from_i444.data() + kArea * 5 / 4, kW / 2, kW, kH);
    struct Case {
        int32_t format;
        const std::vector<uint8_t>* source;
        const std::vector<uint8_t>* want;
        // The largest difference allowed per byte: 0 where samples just move between layouts, 1
        // where chroma is averaged, 2 where RGB is converted, and 3 where alpha has to be divided
        // out first.
        int tolerance;
    };
    const Case cases[] = {
        {1, &bgra, &rgb_i420, 2},          {2, &bgr, &rgb_i420, 2},        {3, &bottom_up, &rgb_i420, 2},
        {4, &bgra, &rgb_i420, 2},          {5, &premultiplied, &rgb_i420, 3}, {6, &i420, &i420, 0},
        {7, &yv12, &i420, 0},              {8, &packed, &from_yuy2, 1},    {9, &packed, &from_uyvy, 1},
        {10, &nv12, &i420, 0},             {11, &i444, &from_i444, 1},     {12, &i420a, &i420, 0},
        {13, &rgb, &rgb_i420, 2},          {14, &rgba, &rgb_i420, 2},
    };
    for (const Case& k : cases) {
        // A new canvas per format keeps one format's pixels from standing in for another's. The
        // formats with alpha are drawn without SetBlend and with a global alpha of 255, so their
        // colours have to arrive undimmed.
        Canvas c(kW, kH);
        com_ptr<IDrawPicture> p = c.Picture(k.format, 2, kW, kH, {0, 0, kW, kH});
        ASSERT_TRUE(p) << k.format;
        p->UpdateData(k.source->data());
        const OrreryRect r{0, 0, kW, kH};
        p->SetDest(&r, 0, false, false, 255, &r);
        p->Draw();
        const std::vector<uint8_t> got = c.Bytes();
        int off = 0;
        for (size_t i = 0; i < got.size(); ++i) off += std::abs(got[i] - (*k.want)[i]) > k.tolerance;
        EXPECT_EQ(off, 0) << "format " << k.format;
    }
}

// A picture without alpha under a global alpha of 128 is blended with 128
// everywhere, also when turned (the cached copy carries the alpha).
TEST(MemoryPictures, GlobalAlphaFadesOpaquePictures) {
    constexpr int32_t kW = 16, kH = 16, kArea = kW * kH;
    const std::vector<uint8_t> src = Noise(kArea * 3 / 2, 31), background = Noise(kArea * 3 / 2, 32);
    for (int32_t rotation : {0, 1}) {
        std::vector<uint8_t> turned(src.size());
        libyuv::I420Rotate(src.data(), kW, src.data() + kArea, kW / 2, src.data() + kArea * 5 / 4, kW / 2,
                           turned.data(), kW, turned.data() + kArea, kW / 2, turned.data() + kArea * 5 / 4, kW / 2, kW,
                           kH, rotation == 0 ? libyuv::kRotate0 : libyuv::kRotate90);
        Canvas c(kW, kH);
        c.Paint(background);
        com_ptr<IDrawPicture> p = c.Picture(6, 2, kW, kH, {0, 0, kW, kH});
        p->UpdateData(src.data());
        const OrreryRect r{0, 0, kW, kH};
        // SetBlend is not called: a global alpha below 255 is enough to make the draw blend.
        p->SetDest(&r, rotation, false, false, 128, &r);
        p->Draw();
        const std::vector<uint8_t> got = c.Bytes();
        int off = 0;
        // The weights add up to 255, and half is added before the division by 256: a picture byte
        // of 200 over 100 gives 25600 + 12700 + 128 = 38428, which shifts down to 150.
        for (size_t i = 0; i < got.size(); ++i) off += got[i] != ((turned[i] * 128 + background[i] * 127 + 128) >> 8);
        EXPECT_EQ(off, 0) << rotation;
    }
}

// A smooth picture drawn at twice its size is within 40 dB of libyuv's
// bilinear scaling.
TEST(MemoryPictures, ScaledDrawsCloseToLibyuv) {
    constexpr int32_t kW = 32, kH = 16, kArea = kW * kH;
    std::vector<uint8_t> src(kArea * 3 / 2);
    // The ramps never wrap into a hard edge: luma ends at 40 + 4 x 31 + 3 x 15 = 209 and chroma at
    // 130. On such a source two scalers with slightly different sample points stay close, while on
    // noise they would differ widely.
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) src[y * kW + x] = static_cast<uint8_t>(40 + 4 * x + 3 * y);
    for (int32_t i = 0; i < kArea / 2; ++i) src[kArea + i] = static_cast<uint8_t>(100 + (i % 16) * 2);
    std::vector<uint8_t> want(kArea * 4 * 3 / 2);
    libyuv::I420Scale(src.data(), kW, src.data() + kArea, kW / 2, src.data() + kArea * 5 / 4, kW / 2, kW, kH,
                      want.data(), 2 * kW, want.data() + 4 * kArea, kW, want.data() + 5 * kArea, kW, 2 * kW, 2 * kH,
                      libyuv::kFilterBilinear);
    Canvas c(2 * kW, 2 * kH);
    com_ptr<IDrawPicture> p = c.Picture(6, 2, kW, kH, {0, 0, kW, kH});
    p->UpdateData(src.data());
    const OrreryRect crop{0, 0, kW, kH}, dest{0, 0, 2 * kW, 2 * kH};
    p->SetDest(&crop, 0, false, false, 255, &dest);
    p->Draw();
    const std::vector<uint8_t> got = c.Bytes();
    double sum = 0;
    for (size_t i = 0; i < got.size(); ++i) sum += (got[i] - want[i]) * (got[i] - want[i]);
    const double mse = sum / static_cast<double>(got.size());
    // An exact match would divide by zero, so it counts as 99 dB. The limit of 40 dB allows a mean
    // squared error of about 6.5, or roughly 2.5 steps per byte.
    const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, 40.0);
}

// A horizontal mirror and a vertical flip together draw as a 180 degree turn.
TEST(MemoryPictures, MirrorAndFlipTogetherTurnHalfway) {
    const std::vector<uint8_t> src = Noise(16 * 8 * 3 / 2, 3);
    std::vector<std::vector<uint8_t>> got;
    for (auto [rotation, rows, columns] : {std::tuple{2, false, false}, std::tuple{0, true, true}}) {
        Canvas c(16, 8);
        com_ptr<IDrawPicture> p = c.Picture(6, 2, 16, 8, {0, 0, 16, 8});
        p->UpdateData(src.data());
        const OrreryRect r{0, 0, 16, 8};
        p->SetDest(&r, rotation, rows, columns, 255, &r);
        p->Draw();
        got.push_back(c.Bytes());
    }
    EXPECT_TRUE(got[0] == got[1]);
}

TEST(MemoryPictures, BgrxEqualsLibyuvWithinTwo) {
    constexpr int32_t kW = 24, kH = 16;
    // The fourth byte of each pixel is noise too and has to leave the colours alone.
    const std::vector<uint8_t> bgrx = Noise(kW * kH * 4, 11);
    std::vector<uint8_t> want(kW * kH * 3 / 2);
    libyuv::ARGBToI420(bgrx.data(), kW * 4, want.data(), kW, want.data() + kW * kH, kW / 2,
                       want.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
    Canvas c(kW, kH);
    com_ptr<IDrawPicture> p = c.Picture(1, 0, kW, kH, {0, 0, kW, kH});
    p->UpdateData(bgrx.data());
    const OrreryRect r{0, 0, kW, kH};
    p->SetDest(&r, 0, false, false, 255, &r);
    p->Draw();
    const std::vector<uint8_t> got = c.Bytes();
    int off = 0;
    for (size_t i = 0; i < got.size(); ++i) off += std::abs(got[i] - want[i]) > 2;
    EXPECT_EQ(off, 0);
}

// A straight-alpha picture with blending on: (picture x a + canvas x (255 -
// a) + 128) >> 8, chroma with the rounded mean of each 2 x 2 alpha block.
TEST(MemoryPictures, StraightAlphaBlendsOverTheCanvas) {
    constexpr int32_t kW = 16, kH = 8;
    const std::vector<uint8_t> bgra = Noise(kW * kH * 4, 5);
    const std::vector<uint8_t> background = Noise(kW * kH * 3 / 2, 6);
    std::vector<uint8_t> colour(kW * kH * 3 / 2);
    libyuv::ARGBToI420(bgra.data(), kW * 4, colour.data(), kW, colour.data() + kW * kH, kW / 2,
                       colour.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
    Canvas c(kW, kH);
    c.Paint(background);
    com_ptr<IDrawPicture> p = c.Picture(4, 0, kW, kH, {0, 0, kW, kH});
    p->UpdateData(bgra.data());
    // Without this call the alpha in the pixels would be ignored and the picture would cover the
    // background.
    p->SetBlend(true);
    const OrreryRect r{0, 0, kW, kH};
    p->SetDest(&r, 0, false, false, 255, &r);
    p->Draw();
    const std::vector<uint8_t> got = c.Bytes();
    int off = 0;
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            const int a = bgra[(y * kW + x) * 4 + 3], i = y * kW + x;
            // The converted colour may be off by 2, so the blend is computed at both ends and the
            // byte must lie between them. With alpha 0 the ends meet at the background's share
            // alone, (200 x 255 + 128) >> 8 = 199: canvas bytes above 128 lose one step even under
            // a fully clear pixel.
            const int lo = ((colour[i] - 2) * a + background[i] * (255 - a) + 128) >> 8;
            const int hi = ((colour[i] + 2) * a + background[i] * (255 - a) + 128) >> 8;
            off += got[i] < lo || got[i] > hi;
        }
    }
    for (int32_t y = 0; y < kH / 2; ++y) {
        for (int32_t x = 0; x < kW / 2; ++x) {
            int sum = 0;
            // k walks the 2 x 2 block, k / 2 giving the row and k % 2 the column. Alphas 10, 20,
            // 30 and 41 add up to 101, and (101 + 2) >> 2 = 25.
            for (int k = 0; k < 4; ++k) sum += bgra[((2 * y + k / 2) * kW + 2 * x + k % 2) * 4 + 3];
            const int a = (sum + 2) >> 2;
            for (int plane = 0; plane < 2; ++plane) {
                const int i = kW * kH + plane * kW * kH / 4 + y * kW / 2 + x;
                const int lo = ((colour[i] - 2) * a + background[i] * (255 - a) + 128) >> 8;
                const int hi = ((colour[i] + 2) * a + background[i] * (255 - a) + 128) >> 8;
                off += got[i] < lo || got[i] > hi;
            }
        }
    }
    EXPECT_EQ(off, 0);
}

// One red pixel: filled as (82, 90, 240) at the even destination (5, 7, 11,
// 9) -> (4, 6, 10, 8); with global alpha 128 blended with alpha 127; a
// destination outside the clip draws nothing.
TEST(MemoryPictures, OnePixelColourFillsAndBlends) {
    constexpr int32_t kW = 32, kH = 24;
    const std::vector<uint8_t> background = Noise(kW * kH * 3 / 2, 8);
    const uint8_t red[4] = {0, 0, 255, 255};
    const OrreryRect one{0, 0, 1, 1}, dest{5, 7, 11, 9};
    auto at = [&](const std::vector<uint8_t>& p, int plane, int32_t x, int32_t y) {
        return plane == 0 ? p[y * kW + x] : p[kW * kH + (plane - 1) * kW * kH / 4 + (y / 2) * (kW / 2) + x / 2];
    };
    const uint8_t yuv[3] = {82, 90, 240};
    for (const uint8_t alpha : {uint8_t{255}, uint8_t{128}}) {
        Canvas c(kW, kH);
        c.Paint(background);
        com_ptr<IDrawPicture> p = c.Picture(4, 0, 1, 1, one);
        p->UpdateData(red);
        p->SetDest(&one, 0, false, false, alpha, &dest);
        p->Draw();
        const std::vector<uint8_t> got = c.Bytes();
        int off = 0;
        for (int plane = 0; plane < 3; ++plane) {
            // Chroma is visited in steps of 2, which touches each sample once; a step of 1 would
            // count a wrong one four times.
            const int k = plane == 0 ? 1 : 2;
            for (int32_t y = 0; y < kH; y += k) {
                for (int32_t x = 0; x < kW; x += k) {
                    // The even destination covers columns 4 to 13 and rows 6 to 13. Bytes outside
                    // must keep the background exactly, which catches a fill that spills over.
                    const bool in = x >= 4 && x < 14 && y >= 6 && y < 14;
                    const int b = at(background, plane, x, y);
                    // The picture weighs 127 and the canvas 128, the reverse of the split for
                    // larger pictures in the global alpha test. Red's luma 82 over 200 gives 10414
                    // + 25600 + 128 = 36142, which shifts down to 141.
                    const int want = !in ? b : alpha == 255 ? yuv[plane] : (yuv[plane] * 127 + b * 128 + 128) >> 8;
                    off += at(got, plane, x, y) != want;
                }
            }
        }
        EXPECT_EQ(off, 0) << int(alpha);
    }
    // Outside the clip: nothing.
    Canvas c(kW, kH);
    c.Paint(background);
    const OrreryRect clip{0, 0, 8, 8};
    // This replaces the full-canvas clip set by the constructor. The destination below starts at
    // (16, 12), beyond the 8 x 8 clip, so the two share no pixel.
    ASSERT_EQ(c.draw->SetClipRect(&clip), err::ok);
    com_ptr<IDrawPicture> p = c.Picture(4, 0, 1, 1, one);
    p->UpdateData(red);
    const OrreryRect far{16, 12, 8, 8};
    p->SetDest(&one, 0, false, false, 255, &far);
    p->Draw();
    EXPECT_TRUE(c.Bytes() == background);
}

// A picture one column wide is doubled: a 1 x 5 column of BGRX draws as a
// 2 x 4 picture of that column, twice.
TEST(MemoryPictures, OneWideColumnIsDoubled) {
    constexpr int32_t kW = 8, kH = 5;
    const std::vector<uint8_t> bgrx = Noise(kW * kH * 4, 12);
    std::vector<uint8_t> doubled(2 * 4 * 4);
    // Column 3 of the source is written twice per row. The height of 5 rounds down to 4, so the
    // last row is left out.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 2; ++c) std::memcpy(&doubled[(r * 2 + c) * 4], &bgrx[(r * kW + 3) * 4], 4);
    std::vector<uint8_t> want(2 * 4 * 3 / 2);
    libyuv::ARGBToI420(doubled.data(), 8, want.data(), 2, want.data() + 8, 1, want.data() + 10, 1, 2, 4);
    Canvas c(2, 4);
    com_ptr<IDrawPicture> p = c.Picture(1, 0, kW, kH, {3, 0, 1, 5});
    p->UpdateData(bgrx.data());
    // The crop is in the picture's own size, width 1, while the destination has the doubled width.
    const OrreryRect crop{0, 0, 1, 4}, dest{0, 0, 2, 4};
    p->SetDest(&crop, 0, false, false, 255, &dest);
    p->Draw();
    const std::vector<uint8_t> got = c.Bytes();
    for (size_t i = 0; i < got.size(); ++i) EXPECT_LE(std::abs(got[i] - want[i]), 2) << i;
}

}  // namespace
