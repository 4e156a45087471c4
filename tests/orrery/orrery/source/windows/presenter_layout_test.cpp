/*
 * Checks the presenter's geometry and format helpers against answers worked out beforehand: where
 * pictures and overlays land, how rectangles grow to whole chroma samples, which FourCC codes can
 * replace one another and how bitmap pixels are read. The tests call free functions with literal
 * input and compare what comes back through return values and output parameters; they share no
 * state and need no window or presenter. Rectangles are given as x, y, width, height, so expected
 * right and bottom edges have to be added up. Pixel arrays returned by the readers belong to the
 * caller, who frees them with delete[].
 */
#include "orrery/orrery/source/windows/presenter_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Orrery;

OrreryRect R(int32_t x, int32_t y, int32_t w, int32_t h) {
    OrreryRect r;
    r.Set(x, y, w, h);
    return r;
}

// A mismatch does not stop the test, so the remaining rows of a table are still checked; what has
// to name the row for the message to be of use.
void ExpectRect(const OrreryRect& got, const OrreryRect& want, const std::string& what) {
    EXPECT_TRUE(got.Equals(want)) << what << ": got {" << got.x << ", " << got.y << ", " << got.width << ", "
                                  << got.height << "} want {" << want.x << ", " << want.y << ", " << want.width
                                  << ", " << want.height << "}";
}

TEST(PresenterLayout, FitAndFillKnownAnswers) {
    const int32_t hd[2] = {1920, 1080}, tall[2] = {1080, 1920}, square[2] = {500, 500}, empty[2] = {0, 0};
    OrreryRect out;
    // 1000 * 1080 / 1920 = 562.5 is rounded to 563, and the remaining 437 rows are halved with
    // truncation, which puts the picture at y 218.
    FitInside(hd, R(0, 0, 1000, 1000), &out);
    ExpectRect(out, R(0, 218, 1000, 563), "fit 16:9 in a square");
    // Here the height is kept: 1000 * 1920 / 1080 = 1777.8 is rounded to 1778, and the excess of
    // 778 is split evenly, so the picture starts 389 to the left of the target.
    FillCrop(hd, R(0, 0, 1000, 1000), &out);
    ExpectRect(out, R(-389, 0, 1778, 1000), "fill 16:9 in a square");
    FitInside(tall, R(10, 20, 1000, 1000), &out);
    ExpectRect(out, R(10 + (1000 - 563) / 2, 20, 563, 1000), "fit 9:16, target offset");
    FillCrop(tall, R(0, 0, 1000, 1000), &out);
    ExpectRect(out, R(0, -389, 1000, 1778), "fill 9:16");
    FitInside(square, R(3, 4, 700, 700), &out);
    ExpectRect(out, R(3, 4, 700, 700), "equal ratios keep the target");
    FitInside(empty, R(3, 4, 700, 600), &out);
    ExpectRect(out, R(3, 4, 700, 600), "0/0 is no ratio: the target");
    FillCrop(empty, R(3, 4, 700, 600), &out);
    ExpectRect(out, R(3, 4, 700, 600), "0/0 is no ratio: the target");
}

// Only the horizontal scroll is varied. want is the destination; the source must come back equal
// to picture in each row.
struct LayoutRow {
    const char* what;
    int32_t fit, overflow;
    float scale;
    int32_t scroll_x;
    OrreryRect picture, target, want;
};

TEST(PresenterLayout, ComputeLayoutRows) {
    // Rows with unlike modes show which one applies: fit_mode where the picture is smaller than
    // the target, overflow_mode where it is wider. Natural size is centred, (400 - 100) / 2 = 150.
    // The scroll stops where the picture's end meets the target's: 2000 - 500 = 1500, so 1800
    // counts as 1500 and x is 7 - 1500. A negative scroll counts as 0. A callback mode without a
    // callback falls back to the target.
    const LayoutRow rows[] = {
        {"both modes 0 stretch", 0, 0, 1.0f, 0, R(0, 0, 100, 50), R(5, 6, 400, 300), R(5, 6, 400, 300)},
        {"natural, centred", 1, 0, 1.0f, 0, R(0, 0, 100, 50), R(0, 0, 400, 300), R(150, 125, 100, 50)},
        {"natural, scaled", 1, 0, 2.0f, 0, R(0, 0, 100, 50), R(0, 0, 400, 300), R(100, 100, 200, 100)},
        {"overflow scrolled and clamped", 0, 1, 1.0f, 1800, R(0, 0, 2000, 100), R(7, 0, 500, 300),
         R(7 - 1500, 100, 2000, 100)},
        {"overflow, negative scroll", 0, 1, 1.0f, -5, R(0, 0, 2000, 100), R(0, 0, 500, 300), R(0, 100, 2000, 100)},
        {"fit", 2, 2, 1.0f, 0, R(0, 0, 1920, 1080), R(0, 0, 1000, 1000), R(0, 218, 1000, 563)},
        {"fill", 3, 3, 1.0f, 0, R(0, 0, 1920, 1080), R(0, 0, 1000, 1000), R(-389, 0, 1778, 1000)},
        {"callback unset", 4, 4, 1.0f, 0, R(0, 0, 1920, 1080), R(1, 2, 30, 40), R(1, 2, 30, 40)},
    };
    for (const LayoutRow& row : rows) {
        // Fresh parameters for each row, so no scroll or scale carries over from the row before.
        LayoutParams p;
        p.fit_mode = row.fit;
        p.overflow_mode = row.overflow;
        p.scale_factor = row.scale;
        p.scroll[0] = row.scroll_x;
        OrreryRect source, destination;
        ComputeLayout(p, row.picture, row.target, &source, &destination);
        ExpectRect(source, row.picture, std::string(row.what) + " (source)");
        ExpectRect(destination, row.want, row.what);
    }
}

TEST(PresenterLayout, CallbackGetsUnscaledSizesAndRotationTransposes) {
    struct Seen {
        int32_t picture[2], target[2];
    } seen{};
    LayoutParams p;
    p.fit_mode = p.overflow_mode = scalemode::callback;
    // Must have no effect here: the callback is expected to see 640 x 360, not three times that.
    p.scale_factor = 3.0f;
    // The lambda captures nothing and gets its state through the context pointer. The sizes arrive
    // as pointers to two numbers, so the lengths to copy are taken from the arrays in Seen.
    p.callback = [](void* context, const int32_t* picture, const int32_t* target, OrreryRect* out) {
        auto* s = static_cast<Seen*>(context);
        std::memcpy(s->picture, picture, sizeof s->picture);
        std::memcpy(s->target, target, sizeof s->target);
        out->Set(1, 2, 3, 4);
    };
    p.callback_context = &seen;
    OrreryRect source, destination;
    ComputeLayout(p, R(0, 0, 640, 360), R(9, 9, 800, 600), &source, &destination);
    EXPECT_EQ(seen.picture[0], 640);
    EXPECT_EQ(seen.picture[1], 360);
    EXPECT_EQ(seen.target[0], 800);
    EXPECT_EQ(seen.target[1], 600);
    // The callback's rectangle is used as it is; the target's origin (9, 9) is not added to it.
    ExpectRect(destination, R(1, 2, 3, 4), "callback's rectangle");

    LayoutParams fit;
    fit.fit_mode = fit.overflow_mode = scalemode::fit;
    // For a quarter turn the layout is computed for 1080 x 1920, which gives a width of 563 at x
    // (1000 - 563) / 2 = 218. The source is handed back unswapped with its offset (2, 3).
    MapRectForRotation(fit, 1, R(2, 3, 1920, 1080), R(0, 0, 1000, 1000), &source, &destination);
    ExpectRect(source, R(2, 3, 1920, 1080), "source back in picture coordinates");
    ExpectRect(destination, R(218, 0, 563, 1000), "a quarter turn fits the transposed picture");
    MapRectForRotation(fit, 2, R(0, 0, 1920, 1080), R(0, 0, 1000, 1000), &source, &destination);
    ExpectRect(destination, R(0, 218, 1000, 563), "a half turn keeps the layout");
}

TEST(PresenterLayout, OverlayPlacementAndScaling) {
    OrreryRect out;
    // The corners are inclusive: 109 - 10 + 1 = 100 wide and 59 - 10 + 1 = 50 high.
    PlaceOverlayRect(R(0, 0, 640, 480), OverlayPlacement{0, 10, 10, 109, 59}, &out);
    ExpectRect(out, R(10, 10, 100, 50), "anchored top-left");
    // Flags 3 measure both x values from the last column: 639 - 109 = 530 and 639 - 10 = 629,
    // again 100 wide.
    PlaceOverlayRect(R(0, 0, 640, 480), OverlayPlacement{3, 109, 10, 10, 59}, &out);
    ExpectRect(out, R(530, 10, 100, 50), "anchored right");
    // From the bottom, 0 and 9 become rows 479 and 470. The second edge lies before the first, so
    // the height is the bare difference -9, without the 1 that is added for edges in order. The
    // next case does the same in x: 10 - 20 = -10.
    PlaceOverlayRect(R(0, 0, 640, 480), OverlayPlacement{0xC, 0, 0, 9, 9}, &out);
    ExpectRect(out, R(0, 479, 10, -9), "crossed bottom anchors mirror");
    PlaceOverlayRect(R(0, 0, 640, 480), OverlayPlacement{0, 20, 0, 10, 0}, &out);
    ExpectRect(out, R(20, 0, -10, 1), "crossed left anchors mirror");

    const int32_t hd[2] = {1920, 1080}, half[2] = {960, 540}, zero_w[2] = {0, 1080}, zero_h[2] = {1920, 0},
                  negative[2] = {-1, 10};
    // Halves are cut, not rounded: 101 becomes 50, 51 becomes 25, 333 becomes 166 and 77 becomes
    // 38.
    ScaleRect(hd, R(101, 51, 333, 77), half, &out);
    ExpectRect(out, R(50, 25, 166, 38), "halved with truncation");
    for (const int32_t* from : {zero_w, zero_h, negative}) {
        // The result still holds values from the call above, so the zeros have to be written even
        // when there is no size to divide by.
        ScaleRect(from, R(1, 2, 3, 4), half, &out);
        ExpectRect(out, R(0, 0, 0, 0), "a from-size without area scales to nothing");
    }
}

TEST(PresenterLayout, AlignmentAndValidRectangles) {
    OrreryRect source;
    int32_t buffer[2];
    // Only the odd remainder of the origin is kept: (3, 5) becomes (1, 1), so the chroma samples
    // still line up. The buffer must hold that extra column and row: 1 + 101 = 102 and 1 + 99 =
    // 100, both even.
    GetAlignedFrameRect(presfmt::i420, R(3, 5, 101, 99), &source, buffer);
    ExpectRect(source, R(1, 1, 101, 99), "I420 source");
    EXPECT_EQ(buffer[0], 102);
    EXPECT_EQ(buffer[1], 100);
    // Without shared chroma the buffer is just the rectangle and the source starts at (0, 0).
    GetAlignedFrameRect(presfmt::rgb32, R(3, 5, 101, 99), &source, buffer);
    ExpectRect(source, R(0, 0, 101, 99), "RGB source");
    EXPECT_EQ(buffer[0], 101);
    EXPECT_EQ(buffer[1], 99);
    GetAlignedFrameRect(presfmt::i444, R(3, 5, 101, 99), &source, buffer);
    EXPECT_EQ(buffer[0], 101) << "4:4:4 needs no alignment";

    struct Row {
        int32_t a, b;
        OrreryRect src, dst;
        int32_t w, h;
        OrreryRect want_src, want_dst;
        int32_t want_w, want_h;
    };
    // An odd source origin moves back by one, takes the destination with it and adds one to the
    // size: 7 becomes 8 and 9 becomes 10. One subsampled format of the two is enough, as the
    // second row shows. In the last row the origin is already even, so nothing moves and only the
    // odd width is rounded up.
    const Row rows[] = {
        {presfmt::yuy2, 0, R(3, 5, 0, 0), R(10, 20, 0, 0), 7, 9, R(2, 4, 0, 0), R(9, 19, 0, 0), 8, 10},
        {presfmt::rgb32, presfmt::nv12, R(3, 5, 0, 0), R(10, 20, 0, 0), 7, 9, R(2, 4, 0, 0), R(9, 19, 0, 0), 8, 10},
        {presfmt::rgb32, presfmt::i444, R(3, 5, 0, 0), R(10, 20, 0, 0), 7, 9, R(3, 5, 0, 0), R(10, 20, 0, 0), 7, 9},
        {presfmt::i420, 0, R(2, 4, 0, 0), R(0, 0, 0, 0), 7, 8, R(2, 4, 0, 0), R(0, 0, 0, 0), 8, 8},
    };
    for (const Row& r : rows) {
        // Copies, because both rectangles and the size are changed in place.
        OrreryRect s = r.src, d = r.dst;
        int32_t size[2] = {r.w, r.h};
        AlignRectsForChroma(r.a, r.b, &s, &d, size);
        ExpectRect(s, r.want_src, "aligned source");
        ExpectRect(d, r.want_dst, "aligned destination");
        EXPECT_EQ(size[0], r.want_w);
        EXPECT_EQ(size[1], r.want_h);
    }

    EXPECT_TRUE(ValidRectInside(R(0, 0, 640, 480), 640, 480));
    // 639 + 1 = 640 just touches the edge and is accepted; the next two cases are one pixel too
    // far.
    EXPECT_TRUE(ValidRectInside(R(639, 479, 1, 1), 640, 480));
    EXPECT_FALSE(ValidRectInside(R(1, 0, 640, 480), 640, 480));
    EXPECT_FALSE(ValidRectInside(R(0, 1, 640, 480), 640, 480));
    EXPECT_FALSE(ValidRectInside(R(-1, 0, 10, 10), 640, 480));
    // In 32 bits the sum would wrap to -32, which is below 640 and would pass.
    EXPECT_FALSE(ValidRectInside(R(0x7FFFFFF0, 0, 0x7FFFFFF0, 10), 640, 480)) << "the sum must not wrap";
    // 10 - 5 = 5 ends inside the buffer, so the sign of the width has to be tested by itself.
    EXPECT_FALSE(ValidRectInside(R(10, 0, -5, 10), 640, 480));
}

// The names of the list a getter hands back through its last argument, as
// many as it returns. The list is read only after the call: as two
// arguments of one call, the list and the count would be evaluated in an
// order the language leaves open (clang reads the list first, still unset).
template <typename Get>
std::vector<std::string> Names(Get get) {
    const uint32_t* list = nullptr;
    const uint32_t count = get(&list);
    std::vector<std::string> out;
    // Four bytes are read in memory order. On a little-endian machine 0x30323449 is stored as
    // 0x49, 0x34, 0x32, 0x30, which spells I420. With a count of 0 the list is not touched and may
    // stay null.
    for (uint32_t i = 0; i < count; ++i) out.emplace_back(reinterpret_cast<const char*>(&list[i]), 4);
    return out;
}

std::vector<std::string> Aliases(uint32_t fourcc) {
    return Names([fourcc](const uint32_t** out) { return GetFourccAliases(fourcc, out); });
}

TEST(PresenterLayout, FourccAliases) {
    using V = std::vector<std::string>;
    EXPECT_EQ(MakeFourcc('I', '4', '2', '0'), 0x30323449u);
    // Vectors compare in order, so the order of the aliases is checked too. The code asked for
    // need not come first: YV12 stands third in its own list.
    EXPECT_EQ(Aliases(MakeFourcc('Y', 'V', '1', '2')),
              (V{"I420", "IYUV", "YV12", "NV12", "IMC1", "IMC3", "IMC2", "IMC4"}));
    // The relation is not symmetric: NV12 may stand in for YV12, but nothing else stands in for
    // NV12.
    EXPECT_EQ(Aliases(MakeFourcc('N', 'V', '1', '2')), (V{"NV12"}));
    // UYVY and YUY2 share the same eight codes, each list starting with its own byte order.
    EXPECT_EQ(Aliases(MakeFourcc('U', 'Y', 'V', 'Y')),
              (V{"UYVY", "Y422", "UYNV", "HDYC", "YUY2", "YUNV", "V422", "YUYV"}));
    EXPECT_EQ(Aliases(MakeFourcc('Y', 'U', 'Y', '2')),
              (V{"YUY2", "YUNV", "V422", "YUYV", "UYVY", "Y422", "UYNV", "HDYC"}));
    EXPECT_EQ(Aliases(MakeFourcc('I', '4', '4', '4')), (V{"I420", "IYUV", "YV12", "IMC1", "IMC3", "IMC2", "IMC4"}));
    const uint32_t* list = nullptr;
    // An unknown code gives a count of 0, and so does a missing output pointer, which must not be
    // written through.
    EXPECT_EQ(GetFourccAliases(MakeFourcc('R', 'G', 'B', 'A'), &list), 0u);
    EXPECT_EQ(GetFourccAliases(MakeFourcc('I', '4', '2', '0'), nullptr), 0u);
    EXPECT_EQ(Names(&GetAllYuvFourccs), (V{"I420", "YV12", "YUY2", "UYVY", "NV12", "IMC1", "IMC3", "IMC2", "IMC4"}));
}

TEST(PresenterLayout, BitmapPixelsInTheAskedLayout) {
    namespace gdi = compat::win::gdi;
    gdi::bitmap_info info;
    info.header.width = 3;
    info.header.height = 2;  // bottom-up
    info.header.bit_count = 24;
    void* bits = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    ASSERT_NE(bitmap, nullptr);
    auto* p = static_cast<uint8_t*>(bits);
    // The bytes count from 1 to 24, so a value tells where it came from: stored row 0 has pixels 1
    // to 9 and padding 10 to 12, stored row 1 starts at 13.
    for (int i = 0; i < 2 * 12; ++i) p[i] = static_cast<uint8_t>(i + 1);  // rows of 12 bytes (9 + padding)

    gdi::bitmap_info want;
    want.header.width = 3;
    want.header.height = -2;  // top-down, 32 bits
    want.header.bit_count = 32;
    int32_t kind = -1;
    uint8_t* pixels = GetBitmapPixels(bitmap, &want, &kind);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(kind, 0);
    // 3 pixels * 4 bytes * 2 rows; rows of 32-bit pixels need no padding.
    EXPECT_EQ(want.header.size_image, 24u);
    EXPECT_EQ(want.header.bit_count, 32);
    // The first top-down row is the bottom-up buffer's second stored row.
    EXPECT_EQ(pixels[0], 13);
    // Blue of the second pixel: 3 bytes on in the source (13 + 3), 4 bytes on in the result.
    EXPECT_EQ(pixels[4], 16);
    // Byte 12 starts the second row of the result, which is the first stored row of the bottom-up
    // bitmap.
    EXPECT_EQ(pixels[12], 1);
    delete[] pixels;
    EXPECT_EQ(GetBitmapPixels(nullptr, &want, &kind), nullptr);
    gdi::delete_object(bitmap);
}

// Overlay pixels: 32-bit top-down rows of any bitmap, with alpha only for a
// 32-bit DIB section; anything that is not a bitmap gives nothing.
TEST(PresenterLayout, OverlayPixelsAndTheirAlpha) {
    namespace gdi = compat::win::gdi;
    for (uint16_t depth : {uint16_t{24}, uint16_t{32}}) {
        SCOPED_TRACE(depth);
        gdi::bitmap_info info;
        info.header.width = 2;
        info.header.height = -2;
        info.header.bit_count = depth;
        void* bits = nullptr;
        gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
        ASSERT_NE(bitmap, nullptr);
        auto* p = static_cast<uint8_t*>(bits);
        // These three bytes lie at the same place in both depths. The result has 4 bytes per pixel
        // for both, so the same indices are checked below.
        p[0] = 10, p[1] = 20, p[2] = 30;  // the first pixel's B, G, R
        int32_t w = 0, h = 0;
        // Starts as the opposite of the expected answer, so the test fails if the function leaves
        // it unset.
        bool alpha = depth != 32;
        uint8_t* pixels = ReadOverlayPixels(bitmap, &w, &h, &alpha);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(w, 2);
        EXPECT_EQ(h, 2);
        EXPECT_EQ(alpha, depth == 32);
        EXPECT_EQ(pixels[0], 10);
        EXPECT_EQ(pixels[1], 20);
        EXPECT_EQ(pixels[2], 30);
        delete[] pixels;
        gdi::delete_object(bitmap);
    }
    int32_t w = 0, h = 0;
    bool alpha = false;
    EXPECT_EQ(ReadOverlayPixels(nullptr, &w, &h, &alpha), nullptr);
}

}  // namespace
