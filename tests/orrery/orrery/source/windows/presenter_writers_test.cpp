/*
 * Runs the frame writers over small synthetic frames and checks the addresses, pitches, status
 * codes and bytes that come out. Address checks go through RecordingConverter, which notes the
 * pointers it is handed instead of converting, so a wrong plane offset shows as a wrong pointer.
 * Pixel checks either pass no converter at all or use LibyuvConverter, whose picture is compared
 * with libyuv's conversion of the whole frame. Frame and R build the inputs, and tests then change
 * single fields such as the valid rectangle or colour range. The snapshot tests end by checking
 * that no GDI object is still alive.
 */
#include "orrery/orrery/source/windows/presenter_writers.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include "compat/window/image.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Orrery;
namespace gdi = compat::win::gdi;

// Goes through Set rather than an initializer list. The writer tests often pass width and height
// as 0, because there the origin comes from the rectangle and the extent from the separate size
// array.
OrreryRect R(int32_t x, int32_t y, int32_t w, int32_t h) {
    OrreryRect r;
    r.Set(x, y, w, h);
    return r;
}

// Records what the writers hand over; writes nothing unless told to.
class RecordingConverter : public IFrameConverter {
public:
    // One converter call. The plane pointers are kept to be compared as addresses and are never
    // read through, so a test can use a buffer without meaningful pixels. Planes a format lacks
    // stay null.
    struct Call {
        int slot = -1;
        bool limited = false;
        const uint8_t* p[3] = {nullptr, nullptr, nullptr};
        int32_t pitch[2] = {0, 0};
        uint32_t w = 0, h = 0;
    };
    // Each RGB method records slot d * 5 + n, where n is 0 for 4:4:4, 1 for 4:2:0, 2 for YUY2, 3
    // for UYVY and 4 for NV12. Destination 3 with NV12 therefore gives 3 * 5 + 4 = 19, and one
    // number identifies both the method and the destination depth.
    void Planar444ToRGB(int32_t d, bool l, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t pitch,
                        uint8_t*, int32_t, uint32_t w, uint32_t h, int32_t* s) override {
        // 4:4:4 chroma is as wide as luma, so the single pitch is recorded for both.
        Record(d * 5 + 0, l, y, u, v, pitch, pitch, w, h, s);
    }
    void Planar420ToRGB(int32_t d, bool l, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lp,
                        int32_t cp, uint8_t*, int32_t, uint32_t w, uint32_t h, int32_t* s) override {
        Record(d * 5 + 1, l, y, u, v, lp, cp, w, h, s);
    }
    void YUY2ToRGB(int32_t d, bool l, const uint8_t* src, int32_t p, uint8_t*, int32_t, uint32_t w, uint32_t h,
                   int32_t* s) override {
        // Packed formats have one plane: the other two pointers are null and the chroma pitch is
        // 0.
        Record(d * 5 + 2, l, src, nullptr, nullptr, p, 0, w, h, s);
    }
    void UYVYToRGB(int32_t d, bool l, const uint8_t* src, int32_t p, uint8_t*, int32_t, uint32_t w, uint32_t h,
                   int32_t* s) override {
        Record(d * 5 + 3, l, src, nullptr, nullptr, p, 0, w, h, s);
    }
    void NV12ToRGB(int32_t d, bool l, const uint8_t* y, const uint8_t* uv, int32_t p, uint8_t*, int32_t, uint32_t w,
                   uint32_t h, int32_t* s) override {
        // U and V share one interleaved plane, recorded as the second pointer, with the same pitch
        // as luma.
        Record(d * 5 + 4, l, y, uv, nullptr, p, p, w, h, s);
    }
    void Planar420ToYUY2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lp, int32_t cp, uint8_t*,
                         int32_t, uint32_t w, uint32_t h, int32_t* s) override {
        // The conversions to packed YUV have no destination depth or range argument. They take
        // slots 20 and 21, just past the 0 to 19 used by four depths of five formats.
        Record(20, false, y, u, v, lp, cp, w, h, s);
    }
    void Planar420ToUYVY(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lp, int32_t cp, uint8_t*,
                         int32_t, uint32_t w, uint32_t h, int32_t* s) override {
        Record(21, false, y, u, v, lp, cp, w, h, s);
    }
    std::vector<Call> calls;
    // Status that each recorded call reports back. Setting it to 1 lets a test see whether a
    // writer passes a converter failure on.
    int32_t answer = 0;

private:
    // Stores the call and then answers. The destination pointer and pitch are not passed in, so
    // tests of this class can't check them.
    void Record(int slot, bool l, const uint8_t* a, const uint8_t* b, const uint8_t* c, int32_t p0, int32_t p1,
                uint32_t w, uint32_t h, int32_t* s) {
        Call call;
        call.slot = slot;
        call.limited = l;
        call.p[0] = a, call.p[1] = b, call.p[2] = c;
        call.pitch[0] = p0, call.pitch[1] = p1;
        call.w = w, call.h = h;
        calls.push_back(call);
        *s = answer;
    }
};

// BT.601 through libyuv: limited range as I420ToARGB, full range as J420ToARGB.
class LibyuvConverter : public RecordingConverter {
public:
    // Replaces the recording override, so 4:2:0 conversions through this class leave `calls`
    // empty. An entry there means that some other converter method was used.
    void Planar420ToRGB(int32_t d, bool l, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lp,
                        int32_t cp, uint8_t* dst, int32_t dp, uint32_t w, uint32_t h, int32_t* s) override {
        *s = 1;
        // Only the 32-bit destination is implemented. For the others the status stays at the 1 set
        // above, so a writer asking for the wrong depth reports failure instead of quietly leaving
        // the output as it was.
        if (d != rgbdest::rgb32) return;
        const int r = l ? libyuv::I420ToARGB(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h))
                        : libyuv::J420ToARGB(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h));
        *s = r == 0 ? 0 : 1;
    }
};

// Describes a frame whose valid rectangle is the whole picture. The colour range keeps the
// struct's default, so tests that depend on the range set it themselves. The data pointer is
// borrowed and must outlive the description.
RenderFrameDesc Frame(uint32_t format, uint32_t w, uint32_t h, const uint8_t* data, bool bottom_up = false) {
    RenderFrameDesc f;
    f.data = data;
    f.format = format;
    f.width = w;
    f.height = h;
    f.bottom_up = bottom_up ? 1 : 0;
    f.valid = R(0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h));
    return f;
}

TEST(PresenterWriters, AddressingRows) {
    // Three bytes per pixel is enough for the largest format used here, 4:4:4 with its three full
    // planes.
    std::vector<uint8_t> buffer(640 * 480 * 3);
    const uint8_t* B = buffer.data();
    uint8_t out[64 * 4];
    const int32_t size[2] = {2, 2};
    int32_t status = -1;

    RecordingConverter c;
    // Origin (2, 2) in 4:2:0 is luma byte 2 * 640 + 2 = 1282 but chroma row 1, column 1, which is
    // byte 320 + 1 = 321 of each chroma plane. U starts after 640 * 480 bytes and V a quarter of
    // that later.
    ConvertFrameToRGB32(&c, Frame(presfmt::i420, 640, 480, B), R(2, 2, 0, 0), size, out, 8, &status);
    ASSERT_EQ(c.calls.size(), 1u);
    EXPECT_EQ(c.calls[0].slot, 1);
    EXPECT_EQ(c.calls[0].p[0], B + 2 * 640 + 2);
    EXPECT_EQ(c.calls[0].p[1], B + 640 * 480 + 1 * 320 + 1);
    EXPECT_EQ(c.calls[0].p[2], B + 640 * 480 * 5 / 4 + 320 + 1);
    EXPECT_EQ(c.calls[0].pitch[0], 640);
    EXPECT_EQ(c.calls[0].pitch[1], 320);

    c.calls.clear();
    // YV12 stores V before U. The writer must swap the two pointers so that the converter still
    // gets U first and V second, otherwise red and blue differences would change places.
    ConvertFrameToRGB24(&c, Frame(presfmt::yv12, 640, 480, B), R(2, 2, 0, 0), size, out, 8, &status);
    ASSERT_EQ(c.calls.size(), 1u);
    EXPECT_EQ(c.calls[0].slot, 6) << "24-bit slot of 4:2:0";
    EXPECT_EQ(c.calls[0].p[1], B + 640 * 480 * 5 / 4 + 320 + 1) << "YV12's U comes second in memory";
    EXPECT_EQ(c.calls[0].p[2], B + 640 * 480 + 320 + 1);

    c.calls.clear();
    // Bottom-up frames are read from the last stored row with negative pitches. Picture row 2 is
    // stored luma row 479 - 2 = 477 and stored chroma row 239 - 1 = 238. The planes keep their
    // order in memory; each one is walked backwards on its own.
    RenderFrameDesc up = Frame(presfmt::i420, 640, 480, B, true);
    up.color_range = 1;
    ConvertFrameToRGB555(&c, up, R(0, 2, 0, 0), size, out, 8, &status);
    ASSERT_EQ(c.calls.size(), 1u);
    EXPECT_EQ(c.calls[0].slot, 11);
    EXPECT_TRUE(c.calls[0].limited);
    EXPECT_EQ(c.calls[0].p[0], B + 640 * 479 - 2 * 640);
    EXPECT_EQ(c.calls[0].p[1], B + 640 * 480 + 320 * 239 - 320);
    EXPECT_EQ(c.calls[0].pitch[0], -640);
    EXPECT_EQ(c.calls[0].pitch[1], -320);

    // Expected call for one source format: slot, first two plane pointers and first pitch.
    struct Row {
        uint32_t format;
        int slot;
        const uint8_t* p0;
        const uint8_t* p1;
        int32_t pitch;
    };
    // All rows use the 16-bit 5-6-5 destination, so the slots start at 15. At origin (2, 2) 4:4:4
    // chroma moves just like luma. Packed formats use two bytes per pixel, giving a 1280 byte
    // pitch and a 4 byte column offset. NV12 chroma is row 1 and pair 1, and a pair is two bytes,
    // hence 640 + 2.
    const Row rows[] = {
        {presfmt::i444, 15, B + 2 * 640 + 2, B + 640 * 480 + 2 * 640 + 2, 640},
        {presfmt::yuy2, 17, B + 2 * 1280 + 4, nullptr, 1280},
        {presfmt::uyvy, 18, B + 2 * 1280 + 4, nullptr, 1280},
        {presfmt::nv12, 19, B + 2 * 640 + 2, B + 640 * 480 + 640 + 2, 640},
    };
    for (const Row& row : rows) {
        c.calls.clear();
        ConvertFrameToRGB565(&c, Frame(row.format, 640, 480, B), R(2, 2, 0, 0), size, out, 8, &status);
        ASSERT_EQ(c.calls.size(), 1u) << row.format;
        EXPECT_EQ(c.calls[0].slot, row.slot) << row.format;
        EXPECT_EQ(c.calls[0].p[0], row.p0) << row.format;
        EXPECT_EQ(c.calls[0].p[1], row.p1) << row.format;
        EXPECT_EQ(c.calls[0].pitch[0], row.pitch) << row.format;
    }

    c.calls.clear();
    // From here on `calls` is not cleared, so the size checks below also prove which writers made
    // no call at all.
    c.answer = 1;
    ConvertFrameToRGB32(&c, Frame(presfmt::nv12, 640, 480, B), R(2, 2, 0, 0), size, out, 8, &status);
    EXPECT_EQ(status, 1) << "the converter's status is the writer's";
    // With the converter still answering 1, a status of 0 can't have come from it: the writer set
    // it without converting anything.
    ConvertFrameToRGB32(&c, Frame(42, 640, 480, B), R(2, 2, 0, 0), size, out, 8, &status);
    EXPECT_EQ(status, 0) << "an unlisted format is left alone";
    ConvertFrameToYUY2(&c, Frame(presfmt::nv12, 640, 480, B), R(2, 2, 0, 0), size, out, 8, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(c.calls.size(), 1u) << "NV12 to YUY2 does nothing";
    // This is the second recorded call since the last clear, so it sits at index 1. Its U pointer
    // again has to lie in the plane that YV12 stores last.
    ConvertFrameToUYVY(&c, Frame(presfmt::yv12, 640, 480, B), R(2, 2, 0, 0), size, out, 8, &status);
    ASSERT_EQ(c.calls.size(), 2u);
    EXPECT_EQ(c.calls[1].slot, 21);
    EXPECT_EQ(c.calls[1].p[1], B + 640 * 480 * 5 / 4 + 320 + 1);
}

TEST(PresenterWriters, RgbAndPackedRows) {
    // A bottom-up RGB32 frame of height 4: origin row 1 is the third stored row.
    uint8_t rgb[4 * 2 * 4];
    // Every byte holds its own offset, and a row is 2 * 4 = 8 bytes. An output byte therefore
    // names the stored row it came from: 16 is row 2, 8 is row 1.
    for (int i = 0; i < 32; ++i) rgb[i] = static_cast<uint8_t>(i);
    uint8_t out[2 * 2 * 4] = {};
    const int32_t size[2] = {2, 2};
    int32_t status = -1;
    // The converter is null throughout this test: RGB sources and the swap between packed YUV
    // formats have to work without one.
    ConvertFrameToRGB32(nullptr, Frame(presfmt::rgb32, 2, 4, rgb, true), R(0, 1, 0, 0), size, out, 8, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out[0], 16) << "third stored row";
    EXPECT_EQ(out[8], 8) << "then walking backwards";

    uint8_t out16[2 * 2 * 2] = {};
    ConvertFrameToRGB555(nullptr, Frame(presfmt::rgb32, 2, 4, rgb), R(0, 0, 0, 0), size, out16, 4, &status);
    // The pixel is stored low byte first, so bit 15 is the top bit of each second byte.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out16[i * 2 + 1] & 0x80, 0x80) << "X1R5G5B5 sets the top bit";
    // White with a zero fourth byte. A full 0xFFFF in the output shows that the unused source byte
    // doesn't leak into the colour.
    const uint8_t white[4 * 2 * 2] = {255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0};
    ConvertFrameToRGB565(nullptr, Frame(presfmt::rgb32, 2, 2, white), R(0, 0, 0, 0), size, out16, 4, &status);
    EXPECT_EQ(out16[0], 0xFF);
    EXPECT_EQ(out16[1], 0xFF) << "R5G6B5 has no spare bit";

    // UYVY and YUY2 hold the same samples with the bytes of each pair exchanged, so 1, 2, 3, 4
    // becomes 2, 1, 4, 3. One row of four pixels is 8 bytes.
    const uint8_t uyvy[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t packed[8] = {};
    const int32_t one_row[2] = {4, 1};
    ConvertFrameToYUY2(nullptr, Frame(presfmt::uyvy, 4, 1, uyvy), R(0, 0, 0, 0), one_row, packed, 8, &status);
    EXPECT_EQ(status, 0);
    const uint8_t swapped[8] = {2, 1, 4, 3, 6, 5, 8, 7};
    EXPECT_EQ(std::memcmp(packed, swapped, 8), 0);
}

TEST(PresenterWriters, RectanglesStayInsideTheBuffer) {
    // A 5 x 3 I420 buffer: the planes hold 4 x 2 of the picture with chroma.
    const uint32_t w = 5, h = 3;
    // Integer division decides this size: 5 * 3 * 5 / 4 is 18, plus one chroma row of 5 / 2 = 2
    // bytes, gives 20.
    std::vector<uint8_t> frame(FrameByteSize(presfmt::i420, w, h));
    ASSERT_EQ(frame.size(), 5 * 3 * 5 / 4 + 2 * 1u);
    // Values count up from 10, so luma row 0 is 10 to 14 and row 1 starts at 15. Any sample in the
    // output can be traced to its source byte.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(10 + i);
    std::vector<uint8_t> y(6 * 4, 0), u(3 * 2, 0), v(3 * 2, 0);
    const int32_t size[2] = {6, 4};
    int32_t status = -1;
    // Asks for 6 x 4 pixels, more than the frame has. Luma column 4 and row 2 exist in the buffer
    // but have no chroma, so the writer must stop at column 3 and row 1 and repeat those. That is
    // why 14 never appears in the expected luma.
    ConvertFrameToPlanar420(Frame(presfmt::i420, w, h, frame.data()), R(0, 0, 0, 0), size, y.data(), u.data(),
                            v.data(), 6, 3, 3, &status);
    ASSERT_EQ(status, 0);
    const std::vector<uint8_t> want_y = {10, 11, 12, 13, 13, 13, 15, 16, 17, 18, 18, 18,
                                         15, 16, 17, 18, 18, 18, 15, 16, 17, 18, 18, 18};
    EXPECT_EQ(y, want_y) << "the last column and row the planes hold are repeated";
    // Luma fills 15 bytes, so the two U samples are bytes 15 and 16. Widened to 3 x 2, the second
    // sample is repeated sideways and the only row downwards.
    const uint8_t u0 = frame[15], u1 = frame[16];
    EXPECT_EQ(u, (std::vector<uint8_t>{u0, u1, u1, u0, u1, u1}));

    uint8_t out[64] = {};
    const int32_t two[2] = {2, 2};
    // Columns run from 0 to 1, so x = 2 is the first position outside. Source and destination are
    // separate parts of one array, 32 bytes apart.
    ConvertFrameToRGB32(nullptr, Frame(presfmt::rgb32, 2, 2, out), R(2, 0, 0, 0), two, out + 32, 8, &status);
    EXPECT_EQ(status, 1) << "an origin outside the buffer";
    ConvertFrameToRGB32(nullptr, Frame(presfmt::rgb32, 2, 2, nullptr), R(0, 0, 0, 0), two, out + 32, 8, &status);
    EXPECT_EQ(status, 1) << "no buffer";
}

TEST(PresenterWriters, SnapshotMatchesLibyuvAndDrawsTheCursor) {
    // A 16 x 8 I420 frame with a valid rectangle at an odd column.
    const int w = 16, h = 8;
    std::vector<uint8_t> frame(w * h * 3 / 2);
    // Luma stays within 16 to 234 and the chroma below within 64 to 191.
    for (int i = 0; i < w * h; ++i) frame[i] = static_cast<uint8_t>(16 + (i * 7) % 219);
    for (int i = w * h; i < w * h * 3 / 2; ++i) frame[i] = static_cast<uint8_t>(64 + (i * 13) % 128);
    RenderFrameDesc f = Frame(presfmt::i420, w, h, frame.data());
    // Column 3 is the second pixel of the chroma pair at columns 2 and 3. A conversion started
    // naively at column 3 would pair pixels wrongly, and the comparison with the whole-frame
    // conversion would show it.
    f.valid = R(3, 2, 9, 5);
    f.color_range = 1;
    LibyuvConverter c;
    gdi::hbitmap snap = CreateFrameSnapshotBitmap(&c, f, nullptr, nullptr);
    ASSERT_NE(snap, nullptr);
    // The libyuv override doesn't record, so zero entries means that no other converter method was
    // used.
    ASSERT_EQ(c.calls.size(), 0u);

    std::vector<uint8_t> whole(w * h * 4);
    libyuv::I420ToARGB(frame.data(), w, frame.data() + w * h, w / 2, frame.data() + w * h * 5 / 4, w / 2,
                       whole.data(), w * 4, w, h);
    gdi::bitmap_info info;
    info.header.width = 9;
    // A negative height asks for top-down rows, so row 0 of `got` is the top of the picture. Each
    // row is 9 * 4 bytes with no padding.
    info.header.height = -5;
    info.header.bit_count = 32;
    std::vector<uint8_t> got(9 * 5 * 4);
    // Reading the bits returns the number of rows copied, here all 5. Only blue, green and red are
    // compared below; the fourth byte is left out.
    ASSERT_EQ(gdi::get_dibits(nullptr, snap, 0, 5, got.data(), &info, gdi::DIB_RGB_COLORS), 5);
    for (int yy = 0; yy < 5; ++yy)
        for (int xx = 0; xx < 9; ++xx)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(got[(yy * 9 + xx) * 4 + k], whole[((yy + 2) * w + xx + 3) * 4 + k])
                    << "pixel " << xx << "," << yy;
    gdi::delete_object(snap);

    // A 2 x 2 monochrome cursor (black, white, see-through, inverted) at (1, 1).
    const uint8_t and_mask[2] = {0x00 | 0x00, 0xC0};  // row 0: draw both; row 1: keep both
    // Each pixel takes one bit, leftmost in the highest. AND 0 replaces the pixel with black or
    // white according to XOR, while AND 1 keeps it, or inverts it if XOR is 1. Row 1, pixel 1 has
    // AND 1 and XOR 1, so it inverts.
    const uint8_t xor_mask[2] = {0x40, 0x40};        // row 0: black, white; row 1: keep, invert
    RenderCursorShape shape;
    shape.id = 1;
    shape.width = shape.height = 2;
    shape.row_bytes = 1;
    shape.bits_pixel = 1;
    shape.and_mask = and_mask;
    shape.xor_bits = xor_mask;
    // The cursor position counts from the snapshot's corner, not the frame's: (1, 1) here is frame
    // pixel (4, 3).
    const OrreryRect at = R(1, 1, 2, 2);
    snap = CreateFrameSnapshotBitmap(&c, f, &shape, &at);
    ASSERT_NE(snap, nullptr);
    ASSERT_EQ(gdi::get_dibits(nullptr, snap, 0, 5, got.data(), &info, gdi::DIB_RGB_COLORS), 5);
    auto px = [&](int xx, int yy) { return got.data() + (yy * 9 + xx) * 4; };
    // Maps a snapshot pixel to the same pixel of the whole-frame conversion by adding the valid
    // rectangle's origin, (3, 2).
    auto src = [&](int xx, int yy) { return whole.data() + ((yy + 2) * w + xx + 3) * 4; };
    EXPECT_EQ(px(1, 1)[0], 0);
    EXPECT_EQ(px(2, 1)[1], 255);
    EXPECT_EQ(px(1, 2)[2], src(1, 2)[2]);
    EXPECT_EQ(px(2, 2)[0], 255 - src(2, 2)[0]);
    EXPECT_EQ(px(0, 0)[0], src(0, 0)[0]) << "outside the cursor untouched";
    gdi::delete_object(snap);

    shape.bits_pixel = 8;
    EXPECT_EQ(CreateFrameSnapshotBitmap(&c, f, &shape, &at), nullptr) << "other depths are refused";
    shape.bits_pixel = 32;
    // Two pixels at 32 bits need 8 bytes per row, so 7 is one short.
    shape.row_bytes = 7;
    EXPECT_EQ(CreateFrameSnapshotBitmap(&c, f, &shape, &at), nullptr) << "rows too short for the shape";
    // 8 + 9 = 17 columns, one more than the frame's 16.
    f.valid = R(8, 0, 9, 5);
    EXPECT_EQ(CreateFrameSnapshotBitmap(&c, f, nullptr, nullptr), nullptr) << "a valid rectangle past the buffer";
    // Both snapshots were deleted above, so this also proves that the refused calls freed anything
    // they had created.
    EXPECT_EQ(gdi::live_object_count(), 0) << "nothing left behind";
}

// The snapshot saved as a PNG picture (the window layer's encoder, opaque)
// and read back by an outside decoder (ImageMagick) holds exactly libyuv's
// conversion of the valid rectangle, for I420 at an odd origin in both
// ranges (colour range 1: limited).
TEST(PresenterWriters, SnapshotPngMatchesLibyuv) {
    // The frame is larger than the 21 x 11 valid rectangle at (5, 3) on all sides, so reading from
    // the wrong origin gives different pixels, not a failure.
    const int w = 32, h = 16;
    std::vector<uint8_t> frame(w * h * 3 / 2);
    uint32_t seed = 11;
    // A fixed seed makes the noise the same on every run. The multiplication wraps in 32 bits, and
    // the top byte is used as the sample.
    for (auto& b : frame) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    struct row {
        uint32_t format;
        int32_t range;
    };
    for (const row& r : {row{presfmt::i420, 1}, row{presfmt::i420, 0}}) {
        RenderFrameDesc f = Frame(r.format, w, h, frame.data());
        f.valid = R(5, 3, 21, 11);
        f.color_range = r.range;
        LibyuvConverter c;
        gdi::hbitmap snap = CreateFrameSnapshotBitmap(&c, f, nullptr, nullptr);
        ASSERT_NE(snap, nullptr);
        gdi::bitmap_info info;
        info.header.width = 21;
        info.header.height = -11;
        info.header.bit_count = 32;
        compat::win::surface picture(21, 11);
        ASSERT_EQ(gdi::get_dibits(nullptr, snap, 0, 11, picture.data(), &info, gdi::DIB_RGB_COLORS), 11);
        gdi::delete_object(snap);
        // The surface holds one 32-bit value per pixel with alpha in the top byte. Setting it here
        // makes the picture opaque, which the alpha check at the end relies on.
        for (int i = 0; i < 21 * 11; ++i) picture.data()[i] |= 0xFF000000u;
        std::vector<uint8_t> png;
        ASSERT_TRUE(compat::win::encode_png(picture, png));
        test_support::run_options in;
        in.input.assign(png.begin(), png.end());
        // The decoder reads the PNG from standard input and writes plain 8-bit RGBA to standard
        // output, with no header. That makes 21 * 11 * 4 = 924 bytes.
        const auto read = test_support::run_program({"convert-im6.q16", "png:-", "-depth", "8", "rgba:-"}, in);
        if (read.status != 0) VANTOR_SKIP_OR_FAIL() << "ImageMagick is not available";
        ASSERT_EQ(read.out.size(), 21u * 11u * 4u);

        std::vector<uint8_t> whole(w * h * 4);
        const uint8_t* y = frame.data();
        const uint8_t* u = frame.data() + w * h;
        // The reference uses the same range rule as the converter: 1 is limited and 0 is full.
        if (r.range == 1)
            libyuv::I420ToARGB(y, w, u, w / 2, u + w * h / 4, w / 2, whole.data(), w * 4, w, h);
        else
            libyuv::J420ToARGB(y, w, u, w / 2, u + w * h / 4, w / 2, whole.data(), w * 4, w, h);
        for (int yy = 0; yy < 11; ++yy)
            for (int xx = 0; xx < 21; ++xx) {
                const auto* got = reinterpret_cast<const uint8_t*>(read.out.data()) + (yy * 21 + xx) * 4;
                // The decoder's bytes run R, G, B, A while libyuv's run B, G, R, A, so indexes 0
                // and 2 are crossed in the checks below. Adding 3 rows and 5 columns moves to the
                // valid rectangle's origin.
                const uint8_t* want = whole.data() + ((yy + 3) * w + xx + 5) * 4;  // B, G, R, A
                ASSERT_EQ(got[0], want[2]) << "format " << r.format << " range " << r.range << " at " << xx << "," << yy;
                ASSERT_EQ(got[1], want[1]) << "at " << xx << "," << yy;
                ASSERT_EQ(got[2], want[0]) << "at " << xx << "," << yy;
                ASSERT_EQ(got[3], 255);
            }
    }
    EXPECT_EQ(gdi::live_object_count(), 0);
}

}  // namespace
