// The GDI draw context off-screen (kind 2): pictures drawn into its back
// buffer and read back through a copy of it.
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/windows/draw_gdi.h"
#include "orrery/orrery/source/windows/video_accel_frames.h"

using namespace Orrery;
namespace gdi = compat::win::gdi;

namespace {

// The code expected from each creation call that the tests want refused, so a refusal with a
// different error also fails.
constexpr ErrorCode kInvalid = static_cast<ErrorCode>(0x80000003);

// Owns one drawing context for a test. Tests declare it before their pictures, so those are
// destroyed first and the context outlives them.
struct off_screen {
    // The context is given its size before Init, and the rectangle starts at the origin, so
    // picture coordinates are also back buffer coordinates. The AddRef here is balanced by the
    // Release in the destructor.
    explicit off_screen(int32_t w, int32_t h, int32_t kind = 2) {
        ctx = new CDrawCtx_GDI(kind);
        ctx->AddRef();
        ctx->SetTargetRect({0, 0, w, h});
        ctx->Init();
    }
    ~off_screen() { ctx->Release(); }

    // Creates a picture whose valid rectangle is the whole frame, then uploads data. No length is
    // passed, so data must hold a complete frame in the layout of the format. A refused creation
    // is recorded as a failure, and null is returned instead of ending the test.
    com_ptr<IDrawPicture> picture(int32_t format, int32_t w, int32_t h, const uint8_t* data, int32_t range = 0) {
        const int32_t size[2] = {w, h};
        const OrreryRect valid{0, 0, w, h};
        com_ptr<IDrawPicture> p;
        EXPECT_EQ(ctx->CreatePicture(format, range, size, &valid, 0, 0, p.put()), err::ok);
        if (p) p->UpdateData(data);
        return p;
    }

    // The composed back buffer as top-down 0xAARRGGBB words.
    std::vector<uint32_t> pixels() {
        // The copy belongs to the caller, so it is deleted below, after its bits have been
        // released.
        HBITMAP copy = nullptr;
        ctx->CopyBackBuffer(&copy);
        OrrerySize size;
        uint8_t* bits = GetBitmapBits(copy, nullptr, &size, nullptr);
        std::vector<uint32_t> out(static_cast<size_t>(size.width) * size.height);
        // The copy is read as tightly packed rows of width x 4 bytes, so pixel (x, y) is word y *
        // width + x. Without bits the result stays all zero.
        if (bits) std::memcpy(out.data(), bits, out.size() * 4);
        ReleaseBitmapBits(bits);
        gdi::delete_object(copy);
        // Kept for at(), which needs the row length to index the returned vector. Call pixels()
        // before at().
        width = size.width;
        return out;
    }
    // Drops the alpha byte, so these comparisons are about colour only. With a width of 6, pixel
    // (4, 2) is word 2 * 6 + 4 = 16.
    uint32_t at(const std::vector<uint32_t>& p, int32_t x, int32_t y) const {
        return p[static_cast<size_t>(y) * width + x] & 0xFFFFFF;
    }

    CDrawCtx_GDI* ctx;
    int32_t width = 0;
};

TEST(DrawGdi, CreatePictureRefusesBadArgumentsAndFramesOutsideTheirSize) {
    off_screen s(8, 8);
    const int32_t size[2] = {16, 16};
    const OrreryRect valid{0, 0, 16, 16};
    com_ptr<IDrawPicture> p;
    EXPECT_EQ(s.ctx->CreatePicture(1, 0, size, &valid, 2, 0, p.put()), kInvalid);
    EXPECT_EQ(s.ctx->CreatePicture(1, 0, size, &valid, 0, 5, p.put()), kInvalid);
    // The formats drawn in these tests lie between 1 and 12; 0 and 13 are the values on either
    // side.
    EXPECT_EQ(s.ctx->CreatePicture(0, 0, size, &valid, 0, 0, p.put()), kInvalid);
    EXPECT_EQ(s.ctx->CreatePicture(13, 0, size, &valid, 0, 0, p.put()), kInvalid);
    EXPECT_EQ(s.ctx->CreatePicture(1, 0, size, &valid, 0, 0, nullptr), kInvalid);
    // The valid rectangle must lie inside the frame: x + width <= frame width,
    // without overflowing.
    const OrreryRect past{8, 0, 9, 16}, huge{0x7FFFFFFF, 0, 2, 16}, inside{8, 8, 8, 8};
    // Here 8 + 9 = 17 exceeds 16 by one. In the next call 0x7FFFFFFF + 2 would wrap to a negative
    // 32-bit sum, which a plain comparison with 16 would accept. The third rectangle ends at
    // exactly 8 + 8 = 16 and is allowed.
    EXPECT_EQ(s.ctx->CreatePicture(1, 0, size, &past, 0, 0, p.put()), kInvalid);
    EXPECT_EQ(s.ctx->CreatePicture(1, 0, size, &huge, 0, 0, p.put()), kInvalid);
    EXPECT_EQ(s.ctx->CreatePicture(1, 0, size, &inside, 0, 0, p.put()), err::ok);
    // Codes 5 and 12 are refused for a picture with a separate alpha mask, although CreatePicture
    // takes both in later tests. Code 4 is accepted with a mask.
    EXPECT_EQ(s.ctx->CreateAlphaMaskPicture(5, 0, size, &valid, 0, p.put()), kInvalid);
    EXPECT_EQ(s.ctx->CreateAlphaMaskPicture(12, 0, size, &valid, 0, p.put()), kInvalid);
    // Code 6 is an ordinary picture format elsewhere but has no accelerated form; codes 1 and 10
    // do.
    EXPECT_EQ(s.ctx->CreateAccelPicture(6, 0, size, &valid, 0, p.put()), kInvalid);
}

TEST(DrawGdi, OnlyTheOffScreenContextAnswersTheAcceleratedInterface) {
    for (int32_t kind : {0, 1, 2}) {
        off_screen s(4, 4, kind);
        // A recognisable non-null value, so that the refused queries can be shown to leave the
        // output pointer untouched.
        void* out = reinterpret_cast<void*>(0x1234);
        const ErrorCode rc = s.ctx->QueryInterface(IID_IDrawContextAccel, &out);
        if (kind == 2) {
            EXPECT_EQ(rc, err::ok);
            // A successful query adds a reference. Without this Release the context would survive
            // the one in the fixture's destructor.
            static_cast<IDrawContextAccel*>(out)->Release();
        } else {
            EXPECT_EQ(rc, static_cast<ErrorCode>(0x80000005));
            EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
        }
    }
}

TEST(DrawGdi, BottomUpTwentyFourBitFrameStandsUpright) {
    off_screen s(2, 2);
    // Code 3: rows of 8 bytes (2 x 3 rounded up to 4), first stored row red,
    // last stored row blue.
    const uint8_t frame[16] = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0};
    // Pixels are stored blue, green, red. Ignoring the two padding bytes would start the second
    // row at byte 6, where 0, 0, 255 reads as red, so the check of the top left pixel also covers
    // the row length.
    auto p = s.picture(3, 2, 2, frame);
    const OrreryRect all{0, 0, 2, 2};
    // The arguments are the source rectangle, quarter turns, row flip, column flip, opacity and
    // destination rectangle. Source and destination are equal here, so nothing is scaled.
    p->SetDest(&all, 0, false, false, 255, &all);
    s.ctx->BeginDraw();
    p->Draw();
    s.ctx->Present();
    auto px = s.pixels();
    EXPECT_EQ(s.at(px, 0, 0), 0x0000FFu);  // blue on top
    EXPECT_EQ(s.at(px, 1, 1), 0xFF0000u);
}

// Every YUV format code read from its packed frame layout (plane offsets at
// w x h and w x h / 4, V before U for code 7, chroma rows of w / 2 or w) in
// the range the colour-range code asks for: libyuv's BT.601 conversion of the
// same planes gives the same picture within the rounding of the two
// libraries; a misplaced or exchanged plane is far off. Packed 4:2:2 is
// converted through 4:2:0; code 12 arrives premultiplied by its alpha plane.
TEST(DrawGdi, YuvFramesConvertByTheirLayouts) {
    // With these sizes area is 128 bytes and quarter is 32. A code 6 frame therefore has its
    // planes at 0, 128 and 160 and takes 192 bytes; code 12 adds a full-size alpha plane at 192,
    // which makes 320.
    constexpr int32_t W = 16, H = 8, area = W * H, quarter = area / 4;
    // Range 2 selects the limited-range conversion and 0 the full-range one. The peer text only
    // labels failures; the switch below picks the actual libyuv call.
    struct yuv_case {
        int32_t code, range;
        size_t bytes;
        const char* peer;
    };
    const yuv_case cases[] = {
        {6, 2, area * 3 / 2, "I420ToARGB"},
        {6, 0, area * 3 / 2, "J420ToARGB"},
        {7, 2, area * 3 / 2, "I420ToARGB"},
        {8, 2, area * 2, "YUY2ToI420, I420ToARGB"},
        {9, 2, area * 2, "UYVYToI420, I420ToARGB"},
        {10, 2, area * 3 / 2, "NV12ToARGB"},
        {11, 2, area * 3, "I444ToARGB"},
        {11, 0, area * 3, "J444ToARGB"},
        {12, 2, area * 5 / 2, "I420AlphaToARGB, premultiplied"},
    };
    // The fixed seed makes a failure repeatable. The generator runs on from case to case, so each
    // one gets different bytes.
    std::mt19937 rng(5);
    for (const yuv_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " range " << c.range << " (" << c.peer << ")");
        std::vector<uint8_t> frame(c.bytes);
        // Values run from 16 to 239. For code 12 this includes the alpha plane, so none of its
        // pixels is fully opaque or fully clear and the premultiplication matters everywhere.
        for (uint8_t& b : frame) b = static_cast<uint8_t>(16 + rng() % 224);
        const uint8_t* y = frame.data();
        std::vector<uint8_t> want(area * 4);
        uint8_t* out = want.data();
        const bool limited = c.range == 2;
        // Starts as a failure, so a format code added to the table without a branch in the switch
        // stops at the assertion.
        int rc = -1;
        switch (c.code) {
            case 6:
                rc = limited ? libyuv::I420ToARGB(y, W, y + area, W / 2, y + area + quarter, W / 2, out, W * 4, W, H)
                             : libyuv::J420ToARGB(y, W, y + area, W / 2, y + area + quarter, W / 2, out, W * 4, W, H);
                break;
            // libyuv takes U before V, so the pointers are exchanged: U comes from offset 160 and
            // V from 128.
            case 7: rc = libyuv::I420ToARGB(y, W, y + area + quarter, W / 2, y + area, W / 2, out, W * 4, W, H); break;
            case 8:
            case 9: {
                // Packed 4:2:2 goes through 4:2:0, the chroma of each row pair averaged.
                std::vector<uint8_t> i420(area * 3 / 2);
                // The intermediate planes use the same 0, 128 and 160 offsets as a code 6 frame.
                uint8_t *py = i420.data(), *pu = py + area, *pv = pu + quarter;
                rc = c.code == 8 ? libyuv::YUY2ToI420(y, W * 2, py, W, pu, W / 2, pv, W / 2, W, H)
                                 : libyuv::UYVYToI420(y, W * 2, py, W, pu, W / 2, pv, W / 2, W, H);
                if (rc == 0) rc = libyuv::I420ToARGB(py, W, pu, W / 2, pv, W / 2, out, W * 4, W, H);
                break;
            }
            // U and V bytes alternate in one plane, so a chroma row holds W / 2 pairs and its
            // stride is W rather than W / 2.
            case 10: rc = libyuv::NV12ToARGB(y, W, y + area, W, out, W * 4, W, H); break;
            case 11:
                // Chroma is not subsampled here: both planes have W x H bytes and start at 128 and
                // 256.
                rc = limited ? libyuv::I444ToARGB(y, W, y + area, W, y + 2 * area, W, out, W * 4, W, H)
                             : libyuv::J444ToARGB(y, W, y + area, W, y + 2 * area, W, out, W * 4, W, H);
                break;
            case 12:
                // The final 1 asks libyuv to multiply the colours by alpha, matching the
                // premultiplied form of the picture.
                rc = libyuv::I420AlphaToARGB(y, W, y + area, W / 2, y + area + quarter, W / 2, y + area + 2 * quarter,
                                             W, out, W * 4, W, H, 1);
                break;
        }
        ASSERT_EQ(rc, 0);
        off_screen s(W, H);
        auto p = s.picture(c.code, W, H, frame.data(), c.range);
        const OrreryRect all{0, 0, W, H};
        p->SetDest(&all, 0, false, false, 255, &all);
        s.ctx->BeginDraw();
        p->Draw();
        s.ctx->Present();
        const auto got = s.pixels();
        int worst = 0;
        // k walks over blue, green and red, which are the low three bytes of the packed word and
        // the first three bytes of each libyuv pixel. Alpha is not compared.
        for (int32_t i = 0; i < area; ++i)
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(static_cast<int>((got[i] >> (8 * k)) & 0xFF) - want[4 * i + k]));
        EXPECT_LE(worst, 2);
    }
}

TEST(DrawGdi, StraightAlphaBlendsAsStraightAlpha) {
    off_screen s(1, 1);
    // R 200, G 100, B 0 at half opacity over black: about (100, 50, 0).
    const uint8_t frame[4] = {0, 100, 200, 128};
    auto p = s.picture(4, 1, 1, frame);
    // Blending has to be switched on for the alpha byte to weigh the colours.
    p->SetBlend(true);
    const OrreryRect all{0, 0, 1, 1};
    p->SetDest(&all, 0, false, false, 255, &all);
    s.ctx->BeginDraw();
    p->Draw();
    s.ctx->Present();
    const uint32_t got = s.pixels()[0];
    // 200 * 128 / 255 is about 100.4 and 100 * 128 / 255 about 50.2; the tolerance of 1 covers
    // rounding. Colours taken as already premultiplied would stay at 200 and 100 over black.
    EXPECT_NEAR(static_cast<int>((got >> 16) & 0xFF), 100, 1);
    EXPECT_NEAR(static_cast<int>((got >> 8) & 0xFF), 50, 1);
}

TEST(DrawGdi, OpaqueOnePixelPictureIsSolid) {
    off_screen s(6, 4);
    // 254 is the closest alpha to opaque, so the pair shows that Solid() accepts full opacity
    // only.
    const uint8_t opaque[4] = {10, 20, 30, 255}, translucent[4] = {10, 20, 30, 254};
    auto a = s.picture(1, 1, 1, opaque);
    auto b = s.picture(1, 1, 1, translucent);
    // Solid() is called on the concrete class, so the interface pointer is cast back to it.
    EXPECT_TRUE(static_cast<CDrawPic_GDI*>(a.get())->Solid());
    EXPECT_FALSE(static_cast<CDrawPic_GDI*>(b.get())->Solid());
    const OrreryRect one{0, 0, 1, 1}, wide{1, 1, 4, 2};
    // The single pixel is stretched over columns 1 to 4 and rows 1 to 2. The checks below take
    // both extreme corners of that area, the column just past it and the corner of the buffer.
    a->SetDest(&one, 0, false, false, 255, &wide);
    s.ctx->BeginDraw();
    a->Draw();
    s.ctx->Present();
    auto px = s.pixels();
    // Bytes 10, 20, 30 are blue, green and red, so they read back as 0x1E140A.
    EXPECT_EQ(s.at(px, 1, 1), 0x1E140Au);
    EXPECT_EQ(s.at(px, 4, 2), 0x1E140Au);
    EXPECT_EQ(s.at(px, 5, 2), 0u);
    EXPECT_EQ(s.at(px, 0, 0), 0u);
}

// A w x h code-1 picture whose pixel (x, y) is 0x00yyxx + 0x010101.
std::vector<uint8_t> numbered(int32_t w, int32_t h) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &f[(static_cast<size_t>(y) * w + x) * 4];
            // Adding 1 keeps even pixel (0, 0) different from the cleared background. Pixel (2, 1)
            // is stored as 3, 2, 0, 255. Widths and heights up to 255 keep the numbers distinct
            // and free of wrapping.
            p[0] = static_cast<uint8_t>(x + 1);
            p[1] = static_cast<uint8_t>(y + 1);
            p[2] = 0;
            p[3] = 255;
        }
    return f;
}
// The colour at() returns for source pixel (x, y) of a numbered() picture: (2, 1) gives 0x000203.
uint32_t number(int32_t x, int32_t y) { return static_cast<uint32_t>((y + 1) << 8 | (x + 1)); }

TEST(DrawGdi, RotationsAndFlipsLandExactlyOnTheDestination) {
    // Source 3 x 2 drawn at (10, 20); quarter turns show it 2 x 3.
    const int32_t W = 3, H = 2;
    // Rotation counts quarter turns. The flips are independent of it and may be combined with it,
    // as the later cases do.
    struct turn_case {
        int32_t rotation;
        bool flip_rows, flip_columns, blend;
    };
    const turn_case cases[] = {{0, false, false, false}, {0, false, true, false}, {0, true, false, false},
                               {1, false, false, false}, {2, false, false, false}, {3, false, false, false},
                               {1, false, true, false},  {0, true, true, true},    {2, true, false, true}};
    for (const auto& c : cases) {
        off_screen s(20, 30);
        auto frame = numbered(W, H);
        // The blended cases use code 5. Each alpha byte in the frame is 255, so blending must give
        // exactly the same pixels as a plain copy.
        auto p = s.picture(c.blend ? 5 : 1, W, H, frame.data());
        p->SetBlend(c.blend);
        const bool turn = c.rotation == 1 || c.rotation == 3;
        // Quarter turns exchange the destination's width and height, which keeps the scale at 1:1,
        // so each expected pixel is exactly one source pixel.
        const OrreryRect src{0, 0, W, H}, dst{10, 20, turn ? H : W, turn ? W : H};
        p->SetDest(&src, c.rotation, c.flip_rows, c.flip_columns, 255, &dst);
        s.ctx->BeginDraw();
        p->Draw();
        s.ctx->Present();
        auto px = s.pixels();
        for (int32_t y = 0; y < 30; ++y) {
            for (int32_t x = 0; x < 20; ++x) {
                // Pixels outside the destination must still be black, so drawing that is shifted
                // or too large by one pixel is caught as well.
                uint32_t want = 0;
                if (x >= dst.x && x < dst.x + dst.width && y >= dst.y && y < dst.y + dst.height) {
                    int32_t u = x - dst.x, v = y - dst.y;  // position in the shown picture
                    // The mirrors act on the shown (turned) picture.
                    if (c.flip_columns) u = dst.width - 1 - u;
                    if (c.flip_rows) v = dst.height - 1 - v;
                    int32_t sx = 0, sy = 0;
                    // Works backwards from the screen: the mirrors were applied last and are
                    // already undone, leaving only the turn. For rotation 1 the top left pixel (0,
                    // 0) maps to source (0, 1), the bottom left, which is a clockwise turn. For
                    // rotation 3 it maps to (2, 0), the top right, a counterclockwise one.
                    switch (c.rotation) {
                        case 1: sx = v, sy = H - 1 - u; break;
                        case 2: sx = W - 1 - u, sy = H - 1 - v; break;
                        case 3: sx = W - 1 - v, sy = u; break;
                        default: sx = u, sy = v; break;
                    }
                    want = number(sx, sy);
                }
                ASSERT_EQ(s.at(px, x, y), want) << "rotation " << c.rotation << " rows " << c.flip_rows << " cols "
                                                 << c.flip_columns << " at " << x << "," << y;
            }
        }
    }
}

TEST(DrawGdi, ClipLimitsDrawingAndSetRectKeepsTheBufferForAMove) {
    off_screen s(8, 8);
    auto frame = numbered(8, 8);
    auto p = s.picture(1, 8, 8, frame.data());
    const OrreryRect all{0, 0, 8, 8}, clip{2, 2, 3, 3};
    p->SetDest(&all, 0, false, false, 255, &all);
    s.ctx->BeginDraw();
    // The clip covers columns and rows 2 to 4. It cuts the picture without moving it, so pixel (2,
    // 2) still shows source pixel (2, 2), while column 5 and column 1 stay black.
    s.ctx->SetClipRect(&clip);
    p->Draw();
    s.ctx->Present();
    auto px = s.pixels();
    EXPECT_EQ(s.at(px, 2, 2), number(2, 2));
    EXPECT_EQ(s.at(px, 4, 4), number(4, 4));
    EXPECT_EQ(s.at(px, 5, 4), 0u);
    EXPECT_EQ(s.at(px, 1, 2), 0u);
    HBITMAP before = s.ctx->BackBuffer();
    const OrreryRect moved{5, 5, 8, 8};
    // Only the position changes and the size is still 8 x 8, so the same bitmap must remain in
    // use.
    s.ctx->SetRect(&moved);
    EXPECT_EQ(s.ctx->BackBuffer(), before);
    const OrreryRect bigger{0, 0, 9, 8};
    // The width grows to 9. This time only the presence of a buffer is required, not the same
    // handle.
    s.ctx->SetRect(&bigger);
    EXPECT_NE(s.ctx->BackBuffer(), nullptr);
}

// The frame's clear and FillRect wait while opaque pictures cover the back
// buffer; the composed frame must be the one of fills done when asked. The
// oracle is the same frame with the back buffer read (which carries out what
// waits) after every step, over a back buffer that still holds an earlier frame.
TEST(DrawGdi, WaitingFillsComposeTheFrameOfFillsDoneWhenAsked) {
    constexpr int32_t W = 24, H = 18;
    auto frame = numbered(W, H);
    std::vector<uint8_t> glass(static_cast<size_t>(W) * H * 4);
    // Straight alpha of 100 lets whatever lies underneath show through, so a fill missing below
    // the blended picture changes the result.
    for (size_t i = 0; i < glass.size(); i += 4)
        glass[i] = 200, glass[i + 1] = 90, glass[i + 2] = 40, glass[i + 3] = 100;
    const uint8_t solid[4] = {7, 8, 9, 255};
    // One drawing action. Fills and clips use only dst and leave src empty.
    struct step {
        const char* what;
        int32_t kind;  // 0 opaque picture, 1 blended picture, 2 solid picture, 3 FillRect, 4 clip, 5 rotated
        OrreryRect src, dst;
    };
    // The order matters, since each step draws over what the earlier ones left and the clip stays
    // set for those after it. Some rectangles deliberately cross an edge: the scaled picture
    // starts at row -3 and reaches column 30 of 24, and the source beyond the picture spans
    // columns 20 to 28 of 24.
    const step steps[] = {
        {"background fill", 3, {}, {0, 0, W, H}},
        {"window fill", 3, {}, {0, 0, W / 2, H / 2}},
        {"opaque quadrant", 0, {0, 0, W, H}, {0, 0, W / 2, H / 2}},
        {"opaque scaled up, partly outside", 0, {2, 2, 6, 4}, {14, -3, 16, 12}},
        {"solid", 2, {0, 0, 1, 1}, {3, 12, 5, 4}},
        {"clip", 4, {}, {1, 1, 20, 15}},
        {"fill across the clip", 3, {}, {0, 6, W, 4}},
        {"opaque across the clip", 0, {0, 0, W, H}, {10, 8, 14, 10}},
        {"source beyond the picture", 0, {W - 4, 0, 8, 8}, {0, 10, 4, 4}},
        {"small fill", 3, {}, {16, 14, 3, 3}},
        {"blended over the gaps", 1, {0, 0, W, H}, {4, 4, 12, 8}},
        {"rotated", 5, {0, 0, W, H}, {18, 2, 5, 6}},
    };
    // Every prefix of the steps, so that each kind of drawing meets waiting fills.
    for (size_t n = 0; n <= std::size(steps); ++n) {
        // Entry 0 lets fills wait until something needs them; entry 1 is the reference, settled
        // after every step.
        std::vector<uint32_t> result[2];
        for (int at_once = 0; at_once < 2; ++at_once) {
            // A new context for each run, so no waiting fill or clip carries over from the run
            // before.
            off_screen s(W, H);
            auto opaque = s.picture(1, W, H, frame.data());
            auto blended = s.picture(4, W, H, glass.data());
            blended->SetBlend(true);
            auto one = s.picture(1, 1, 1, solid);
            const OrreryRect all{0, 0, W, H};
            // An earlier frame fills the buffer.
            opaque->SetDest(&all, 0, false, false, 255, &all);
            s.ctx->BeginDraw();
            opaque->Draw();
            s.ctx->Present();

            // Does nothing in the waiting run. In the reference run only the side effect of the
            // read is wanted, so the returned copy is deleted at once.
            auto settle = [&] {
                if (!at_once) return;
                HBITMAP copy = s.ctx->CopyBackBuffer(nullptr);
                if (copy) gdi::delete_object(copy);
            };
            s.ctx->BeginDraw();
            // Carries out the frame's own clear before the first step of the reference run.
            settle();
            for (size_t i = 0; i < n; ++i) {
                const step& t = steps[i];
                switch (t.kind) {
                    case 0: opaque->SetDest(&t.src, 0, false, false, 255, &t.dst), opaque->Draw(); break;
                    case 1: blended->SetDest(&t.src, 0, false, false, 255, &t.dst), blended->Draw(); break;
                    case 2: one->SetDest(&t.src, 0, false, false, 255, &t.dst), one->Draw(); break;
                    case 3: {
                        // The step index is part of the colour, 50 for the first step and 51 for
                        // the second, so a fill lost or done in the wrong order shows up as a
                        // different blue, green or red value.
                        const uint8_t colour[3] = {static_cast<uint8_t>(50 + i), 60, 70};
                        s.ctx->FillRect(&t.dst, colour);
                        break;
                    }
                    case 4: s.ctx->SetClipRect(&t.dst); break;
                    default: opaque->SetDest(&t.src, 1, false, false, 255, &t.dst), opaque->Draw(); break;
                }
                settle();
            }
            s.ctx->Present();
            result[at_once] = s.pixels();
            if (n == 0) {
                // Comparing the two runs would miss an error they share, such as never clearing.
                // The earlier frame left 0x000606 at (5, 5), so black here proves that the clear
                // happened.
                EXPECT_EQ(result[at_once][5 * W + 5], 0xFF000000u);  // black, alpha and all
            }
        }
        // Whole words are compared, alpha included. Because each prefix is tried in turn, the
        // first mismatch names the step that introduced it.
        ASSERT_EQ(result[0], result[1]) << "after " << (n ? steps[n - 1].what : "nothing");
    }
}

TEST(DrawGdi, AlphaMaskComposesPremultipliedPixels) {
    off_screen s(2, 1);
    const int32_t size[2] = {2, 1};
    const OrreryRect valid{0, 0, 2, 1};
    com_ptr<IDrawPicture> p;
    ASSERT_EQ(s.ctx->CreateAlphaMaskPicture(4, 0, size, &valid, 0, p.put()), err::ok);
    const uint8_t frame[8] = {0, 0, 200, 255, 0, 0, 200, 255};
    p->UpdateData(frame);
    com_ptr<IDrawPicture_AlphaMask> mask;
    void* raw = nullptr;
    // The mask is uploaded through a second interface of the same picture. The query returns a
    // counted reference, which the com_ptr then holds.
    ASSERT_EQ(p->QueryInterface(IID_IDrawPicture_AlphaMask, &raw), err::ok);
    mask.attach(static_cast<IDrawPicture_AlphaMask*>(raw));
    // One byte per pixel: the left pixel is kept and the right one hidden, although both have an
    // alpha of 255 in the frame itself.
    const uint8_t m[2] = {255, 0};
    mask->UpdateAlphaMask(m);
    p->SetBlend(true);
    p->SetDest(&valid, 0, false, false, 255, &valid);
    s.ctx->BeginDraw();
    p->Draw();
    s.ctx->Present();
    auto px = s.pixels();
    EXPECT_EQ(s.at(px, 0, 0), 0xC80000u);
    // Premultiplied blending adds the source colour as it stands. Had the mask changed only the
    // alpha, the red of 200 would still be added to black and show here.
    EXPECT_EQ(s.at(px, 1, 0), 0u);
}

}  // namespace

namespace {

// Hardware frames of another device reach the off-screen context's
// accelerated pictures through the shared-texture helper's staging texture:
// a BGRA and an NV12 frame show exactly as the same bytes drawn from memory;
// a handle that opens nothing leaves the picture undrawn.
TEST(DrawGdi, AcceleratedPicturesShowHardwareFramesAsFramesFromMemory) {
    constexpr int32_t W = 16, H = 8;
    // This helper provides the device that creates the frames, separate from the off-screen
    // contexts that display them.
    ID3d11SharedHandleHelper* decoder = nullptr;
    ASSERT_EQ(CreateSharedHandleHelperOnDefaultAdapter(&decoder), err::ok);
    compat::gpu::ID3D11Device* device = nullptr;
    decoder->GetDevice(&device);
    ASSERT_NE(device, nullptr);
    struct Case {
        int32_t code;
        compat::gpu::DXGI_FORMAT format;
        size_t bytes;
        uint32_t pitch;
    };
    // The pitch is 64 bytes for BGRA and 16 for NV12, whose luma rows and interleaved chroma rows
    // are equally long.
    const Case cases[] = {{1, compat::gpu::DXGI_FORMAT_B8G8R8A8_UNORM, W * H * 4, W * 4},
                          {10, compat::gpu::DXGI_FORMAT_NV12, W * H * 3 / 2, W}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<uint8_t> frame(c.bytes);
        // Bytes run from 30 to 219. For BGRA each alpha byte is then set to 255, so the frame is
        // opaque.
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(30 + (i * 13) % 190);
        if (c.code == 1)
            for (size_t i = 3; i < frame.size(); i += 4) frame[i] = 255;
        compat::gpu::D3D11_TEXTURE2D_DESC d;
        d.Width = W;
        d.Height = H;
        d.Format = c.format;
        // Without the shared flag the texture would have no handle for another device to open.
        d.MiscFlags = compat::gpu::D3D11_RESOURCE_MISC_SHARED;
        compat::gpu::D3D11_SUBRESOURCE_DATA init;
        init.pSysMem = frame.data();
        init.SysMemPitch = c.pitch;
        compat::gpu::ID3D11Texture2D* texture = nullptr;
        ASSERT_TRUE(compat::gpu::SUCCEEDED(device->CreateTexture2D(&d, &init, &texture)));
        compat::gpu::IDXGIResource* resource = nullptr;
        ASSERT_TRUE(compat::gpu::SUCCEEDED(
            texture->QueryInterface(compat::gpu::IID_IDXGIResource, reinterpret_cast<void**>(&resource))));
        AccelFrameRef ref;
        resource->GetSharedHandle(&ref.handle);
        // The interface was needed only to fetch the handle; the texture itself keeps the shared
        // surface alive.
        resource->Release();

        const int32_t size[2] = {W, H};
        const OrreryRect all{0, 0, W, H};
        off_screen hw(W, H), sw(W, H);
        com_ptr<IDrawPicture> accel;
        ASSERT_EQ(hw.ctx->CreateAccelPicture(c.code, 2, size, &all, 0, accel.put()), err::ok);
        // An accelerated picture takes the address of an AccelFrameRef through the data pointer,
        // not pixel bytes.
        accel->UpdateData(reinterpret_cast<const uint8_t*>(&ref));
        accel->SetDest(&all, 0, false, false, 255, &all);
        hw.ctx->BeginDraw();
        accel->Draw();
        hw.ctx->Present();
        // The same bytes and the same range code 2 take the memory route, so the two results must
        // match exactly, with no rounding allowance.
        auto plain = sw.picture(c.code, W, H, frame.data(), 2);
        plain->SetDest(&all, 0, false, false, 255, &all);
        sw.ctx->BeginDraw();
        plain->Draw();
        sw.ctx->Present();
        const auto got = hw.pixels(), want = sw.pixels();
        // Checked first because the loop below indexes both vectors with the same coordinates.
        ASSERT_EQ(got.size(), want.size());
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) ASSERT_EQ(hw.at(got, x, y), sw.at(want, x, y)) << x << "," << y;

        // A handle that opens nothing: the upload fails and nothing is drawn.
        off_screen none(W, H);
        com_ptr<IDrawPicture> lost;
        // Creation succeeds because no handle is involved yet; it first arrives with UpdateData.
        ASSERT_EQ(none.ctx->CreateAccelPicture(c.code, 2, size, &all, 0, lost.put()), err::ok);
        AccelFrameRef bad;
        bad.handle = reinterpret_cast<compat::gpu::HANDLE>(0x7777);
        lost->UpdateData(reinterpret_cast<const uint8_t*>(&bad));
        lost->SetDest(&all, 0, false, false, 255, &all);
        none.ctx->BeginDraw();
        lost->Draw();
        none.ctx->Present();
        const auto dark = none.pixels();
        EXPECT_EQ(none.at(dark, W / 2, H / 2), 0u);
        // Released only after the drawing is done, since the shared handle does not keep the
        // texture alive by itself.
        texture->Release();
    }
    device->Release();
    decoder->Release();
}

}  // namespace
