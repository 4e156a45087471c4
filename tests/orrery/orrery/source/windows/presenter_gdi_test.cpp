/*
 * Draws I420 pictures with the GDI presenter into a headless window and compares the pixels read
 * back from it with libyuv's conversion. For each test the fixture opens a 64 x 64 window and
 * gives the presenter a libyuv-based converter that counts its work and can be told to fail. A
 * test describes its picture as a frame, sets scaling, cursor or overlays, calls Draw and then
 * takes a snapshot of the window. The presenter is released before the window, and the count of
 * live GDI objects must then be back at its value from before the presenter was made.
 */
#include "orrery/orrery/source/windows/presenter_gdi.h"

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/windows/presenter_writers.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gdi = compat::win::gdi;

constexpr const char* kClass = "GdiPresenterTest";
// All messages go to the default handling, so the test window has no painting code of its own that
// could disturb the pixels read back.
win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

OrreryRect R(int32_t x, int32_t y, int32_t w, int32_t h) {
    OrreryRect r;
    r.Set(x, y, w, h);
    return r;
}

// BT.601 through libyuv: limited range as I420ToARGB, full range as J420ToARGB;
// other conversions fail.
class LibyuvConverter final : public IFrameConverter {
public:
    // The counters rise before anything is refused, so a count of 0 means that the presenter never
    // asked, not that it asked in vain. The status is set to 1 first, so the early return already
    // reports failure, and becomes 0 only when libyuv returns 0.
    void Planar420ToRGB(int32_t d, bool l, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lp,
                        int32_t cp, uint8_t* dst, int32_t dp, uint32_t w, uint32_t h, int32_t* s) override {
        ++calls;
        pixels += uint64_t{w} * h;
        *s = 1;
        if (fail || d != rgbdest::rgb32) return;
        const int r = l ? libyuv::I420ToARGB(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h))
                        : libyuv::J420ToARGB(y, lp, u, cp, v, cp, dst, dp, static_cast<int>(w), static_cast<int>(h));
        *s = r == 0 ? 0 : 1;
    }
    // This and the conversions below report failure, write no pixels and leave the counters alone.
    // A presenter test that passes with a painted picture has therefore gone through the 4:2:0 to
    // 32-bit path.
    void Planar444ToRGB(int32_t, bool, const uint8_t*, const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t,
                        uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void YUY2ToRGB(int32_t, bool, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void UYVYToRGB(int32_t, bool, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t, int32_t* s) override {
        *s = 1;
    }
    void NV12ToRGB(int32_t, bool, const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t,
                   int32_t* s) override {
        *s = 1;
    }
    void Planar420ToYUY2(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, int32_t, uint32_t,
                         uint32_t, int32_t* s) override {
        *s = 1;
    }
    void Planar420ToUYVY(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, int32_t, uint32_t,
                         uint32_t, int32_t* s) override {
        *s = 1;
    }
    int calls = 0;
    // The sum of width times height over all calls, refused ones included. Tests compare it before
    // and after a Draw to see how large an area was converted.
    uint64_t pixels = 0;
    bool fail = false;
};

// An I420 picture whose luma differs from pixel to pixel and whose chroma
// changes every 4 x 4 block, and its libyuv full-range ARGB.
struct TestPicture {
    // One buffer holds Y, then U, then V without padding: 64 x 64 needs 4096 + 1024 + 1024 = 6144
    // bytes. Width and height must be even, or the halved planes would not add up. The vectors are
    // sized from the members w and h, which therefore have to be declared before them.
    TestPicture(int32_t width, int32_t height) : w(width), h(height), yuv(size_t(w) * h * 3 / 2), argb(size_t(w) * h) {
        uint8_t* y = yuv.data();
        uint8_t* u = y + w * h;
        uint8_t* v = u + (w / 2) * (h / 2);
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c) y[r * w + c] = static_cast<uint8_t>(40 + (c * 7 + r * 3) % 170);
        for (int32_t r = 0; r < h / 2; ++r)
            for (int32_t c = 0; c < w / 2; ++c) {
                // Two neighbouring chroma samples share a value and each covers two pixels: in the
                // top row, chroma columns 2 and 3 give 60 + 37 = 97 for picture columns 4 to 7.
                u[r * (w / 2) + c] = static_cast<uint8_t>(60 + ((c / 2) * 37 + (r / 2) * 11) % 140);
                v[r * (w / 2) + c] = static_cast<uint8_t>(70 + ((c / 2) * 13 + (r / 2) * 29) % 120);
            }
        // libyuv writes B, G, R, A bytes, which read as a little-endian 32-bit number give
        // 0xAARRGGBB, the form in which At returns pixels.
        libyuv::J420ToARGB(y, w, u, w / 2, v, w / 2, reinterpret_cast<uint8_t*>(argb.data()), w * 4, w, h);
    }
    // The description only points to the buffer, so the picture must live as long as the frame is
    // drawn. The fields not set here keep their defaults.
    RenderFrameDesc Frame() const {
        RenderFrameDesc f;
        f.data = yuv.data();
        f.format = presfmt::i420;
        f.width = static_cast<uint32_t>(w);
        f.height = static_cast<uint32_t>(h);
        f.valid = R(0, 0, w, h);
        return f;
    }
    // The top byte is cut off, so callers have to mask the window's pixel with 0xFFFFFF before
    // they compare.
    uint32_t At(int32_t x, int32_t y) const { return argb[size_t(y) * w + x] & 0xFFFFFF; }
    int32_t w, h;
    std::vector<uint8_t> yuv;
    std::vector<uint32_t> argb;
};

// The largest difference over the three colour channels, the top byte left out: 0x102030 against
// 0x112530 differs by 1, 5 and 0 and gives 5.
int MaxDiff(uint32_t a, uint32_t b) {
    int m = 0;
    for (int k = 0; k < 24; k += 8) m = std::max(m, std::abs(int((a >> k) & 0xFF) - int((b >> k) & 0xFF)));
    return m;
}

class GdiPresenter : public ::testing::Test {
protected:
    // Runs once, before the first window of the suite: the backend has to be chosen before the
    // class is registered with it.
    static void SetUpTestSuite() {
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
    }
    void SetUp() override { open(64, 64); }
    // The presenter goes first, while its window still exists, and the objects are counted last.
    // Releasing it again is harmless for a test that has already done so, because the pointer is
    // then null.
    void TearDown() override {
        presenter_.reset();
        win::destroy_window(window_);
        EXPECT_EQ(gdi::live_object_count(), live_at_start_) << "every GDI object released";
    }
    void open(int32_t w, int32_t h) {
        window_ = win::create_window(0, kClass, u"gdi", win::WS_POPUP | win::WS_VISIBLE, 0, 0, w, h, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        // Counted after the window exists and before the presenter does, so whatever the presenter
        // creates is on top of this number. Bitmaps a test makes itself count too and must be
        // deleted by that test.
        live_at_start_ = gdi::live_object_count();
        // The pointer takes ownership of the new object, and the cast gives tests access to the
        // concrete class. The converter is handed over by address and is a member of the fixture,
        // so it outlives the presenter.
        presenter_.reset(static_cast<CRenderObject_GDI*>(CreateGdiRenderObject(window_, &converter_)));
        ASSERT_NE(presenter_, nullptr);
        const OrreryRect target = R(0, 0, w, h);
        EXPECT_EQ(presenter_->SetTargetRect(&target), 1);
        EXPECT_EQ(presenter_->IsAccelerated(), 0);
    }
    // Reads the window at the time of the call, so a test has to call it again after each Draw. A
    // failed read is reported with EXPECT because the fatal form cannot be used in a function that
    // returns a value.
    win::surface Shown() {
        win::surface s;
        EXPECT_TRUE(win::read_window_pixels(window_, s));
        return s;
    }

    win::hwnd window_ = nullptr;
    int live_at_start_ = 0;
    LibyuvConverter converter_;
    std::unique_ptr<CRenderObject_GDI> presenter_;
};

TEST_F(GdiPresenter, DrawsTheFrameAsLibyuvConvertsIt) {
    TestPicture pic(64, 64);
    const RenderFrameDesc frame = pic.Frame();
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, nullptr), 1);
    const win::surface shown = Shown();
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(shown.pixel(x, y) & 0xFFFFFF, pic.At(x, y)) << x << "," << y;
    // Unchanged buffers and no dirty rectangles: nothing is converted again.
    const int calls = converter_.calls;
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_EQ(converter_.calls, calls);
    // One dirty rectangle: only its chroma-aligned area is converted.
    const OrreryRect dirty = R(5, 7, 10, 3);
    const uint64_t pixels = converter_.pixels;
    ASSERT_EQ(presenter_->Draw(&frame, &dirty, 1, nullptr), 1);
    // Columns 5 to 14 widen to 4 to 15 and rows 7 to 9 to 6 to 9, because a chroma sample covers 2
    // x 2 pixels: 12 x 4 pixels are converted.
    EXPECT_EQ(converter_.pixels - pixels, uint64_t{12} * 4);
}

TEST_F(GdiPresenter, QuarterAndHalfTurns) {
    TestPicture pic(64, 64);
    RenderFrameDesc frame = pic.Frame();
    // For a window pixel, sx and sy name the picture pixel that must show there. With rotation 1,
    // window (0, 0) shows picture (0, 63): the bottom-left corner has moved to the top left, a
    // clockwise quarter turn. Rotation 3 shows (63, 0) there, the turn the other way.
    struct Row {
        int32_t rotation;
        int32_t (*sx)(int32_t, int32_t);
        int32_t (*sy)(int32_t, int32_t);
    };
    const Row rows[] = {
        {1, [](int32_t, int32_t y) { return y; }, [](int32_t x, int32_t) { return 63 - x; }},
        {2, [](int32_t x, int32_t) { return 63 - x; }, [](int32_t, int32_t y) { return 63 - y; }},
        {3, [](int32_t, int32_t y) { return 63 - y; }, [](int32_t x, int32_t) { return x; }},
    };
    for (const Row& row : rows) {
        // Only the rotation changes between draws. The buffer is the same and no dirty rectangle
        // is given, so the presenter must notice the new rotation by itself.
        frame.rotation = row.rotation;
        ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, nullptr), 1);
        const win::surface shown = Shown();
        // Mismatches are counted rather than asserted one by one, so each rotation gives one
        // message with its total.
        int bad = 0;
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) bad += (shown.pixel(x, y) & 0xFFFFFF) != pic.At(row.sx(x, y), row.sy(x, y));
        EXPECT_EQ(bad, 0) << "rotation " << row.rotation;
    }
}

TEST_F(GdiPresenter, LetterboxBarsGetTheBackground) {
    TestPicture pic(32, 16);
    const RenderFrameDesc frame = pic.Frame();
    presenter_->SetBgClr(0x00112233);  // COLORREF: red 0x33, green 0x22, blue 0x11
    presenter_->SetScaleMode(scalemode::fit, scalemode::fit);
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, nullptr), 1);
    const win::surface shown = Shown();
    // 32 x 16 fitted into 64 x 64: 64 x 32 at y 16.
    for (int32_t x = 0; x < 64; ++x) {
        // The surface keeps red in the high byte and COLORREF keeps it in the low one, so 0x112233
        // reads back as 0x332211. Rows 15 and 48 are the bar rows that touch the picture.
        EXPECT_EQ(shown.pixel(x, 0) & 0xFFFFFF, 0x332211u);
        EXPECT_EQ(shown.pixel(x, 15) & 0xFFFFFF, 0x332211u);
        EXPECT_EQ(shown.pixel(x, 48) & 0xFFFFFF, 0x332211u);
        EXPECT_EQ(shown.pixel(x, 63) & 0xFFFFFF, 0x332211u);
        // The picture is doubled by repeating pixels: window row 16 shows picture row 0, row 47
        // shows (47 - 16) / 2 = 15, and column x shows x / 2.
        EXPECT_EQ(shown.pixel(x, 16) & 0xFFFFFF, pic.At(x / 2, 0));
        EXPECT_EQ(shown.pixel(x, 47) & 0xFFFFFF, pic.At(x / 2, 15));
    }
    // Redraw shows the background only.
    ASSERT_EQ(presenter_->Redraw(), 1);
    // Row 32 lies inside the area the picture covered, so the background there shows that the
    // picture itself is gone, not just that the bars are painted.
    EXPECT_EQ(Shown().pixel(32, 32) & 0xFFFFFF, 0x332211u);
}

// A cursor 8 x 8 whose left half is opaque white and right half transparent
// (1 bit per pixel: AND 0 / XOR 1 and AND 1 / XOR 0), and a top-left pixel
// where both bits are set, which inverts what lies under it.
struct MonoCursor {
    MonoCursor() {
        for (int r = 0; r < 8; ++r) {
            // The highest bit is the leftmost pixel, so 0x0F means AND 0 for the left four and AND
            // 1 for the right four. Rows are two bytes apart and the second byte stays 0, as 8
            // pixels need only the first.
            and_mask[r * 2] = 0x0F;
            xor_bits[r * 2] = 0xF0;
        }
        // 0x8F also sets the highest AND bit, and xor_bits[0] is 0xF0 with its highest bit set, so
        // both bits are 1 for this one pixel.
        and_mask[0] = 0x8F;  // top-left pixel: AND 1, XOR 1
        shape.id = 7;
        shape.width = 8;
        shape.height = 8;
        shape.row_bytes = 2;
        shape.bits_pixel = 1;
        // The shape points into this object. A copy of the shape is usable only as long as the
        // cursor it came from exists.
        shape.and_mask = and_mask;
        shape.xor_bits = xor_bits;
    }
    uint8_t and_mask[16] = {};
    uint8_t xor_bits[16] = {};
    RenderCursorShape shape;
};

TEST_F(GdiPresenter, AMovedCursorLeavesNoTrace) {
    TestPicture pic(64, 64);
    const RenderFrameDesc frame = pic.Frame();
    MonoCursor cursor;
    const int32_t space[2] = {128, 128};  // cursor coordinates at twice the picture's scale
    OrreryRect at = R(8, 8, 16, 16);      // (4, 4) 8 x 8 in the picture
    presenter_->SetCursor(&cursor.shape, &at);
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, space), 1);
    win::surface shown = Shown();
    EXPECT_EQ(shown.pixel(4, 4) & 0xFFFFFF, ~pic.At(4, 4) & 0xFFFFFF) << "AND and XOR set: inverted";
    // Window (5, 6) is cursor column 1, row 2, in the opaque half. Column 0, row 0 would not do,
    // as that pixel inverts.
    EXPECT_EQ(shown.pixel(5, 6) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(shown.pixel(10, 6) & 0xFFFFFF, pic.At(10, 6)) << "transparent half";

    at = R(80, 80, 16, 16);  // (40, 40)
    presenter_->SetCursor(&cursor.shape, &at);
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, space), 1);
    shown = Shown();
    // The old place must show the picture again although the frame is unchanged and no dirty
    // rectangle was passed; the presenter itself has to repaint what the cursor covered.
    for (int32_t y = 4; y < 12; ++y)
        for (int32_t x = 4; x < 12; ++x) ASSERT_EQ(shown.pixel(x, y) & 0xFFFFFF, pic.At(x, y)) << x << "," << y;
    EXPECT_EQ(shown.pixel(41, 41) & 0xFFFFFF, 0xFFFFFFu);

    presenter_->DelCursor();
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, space), 1);
    shown = Shown();
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(shown.pixel(x, y) & 0xFFFFFF, pic.At(x, y)) << x << "," << y;
}

// Makes a top-down bitmap filled with one colour, which the caller must delete; null if it cannot
// be created. Only whole-byte depths work, since a pixel is written as bits_pixel / 8 bytes.
gdi::hbitmap MakeBitmap(int32_t bits_pixel, int32_t w, int32_t h, uint32_t bgra) {
    gdi::bitmap_info info;
    info.header.width = w;
    info.header.height = -h;
    info.header.bit_count = static_cast<uint16_t>(bits_pixel);
    void* bits = nullptr;
    gdi::hbitmap b = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    if (!b) return nullptr;
    // Rows are rounded up to 4 bytes: 4 pixels of 24 bits are 96 bits or 12 bytes, and 3 such
    // pixels would take 12 instead of 9.
    const int32_t pitch = ((bits_pixel * w + 31) / 32) * 4;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = static_cast<uint8_t*>(bits) + y * pitch + x * (bits_pixel / 8);
            // The lowest bytes are copied first, so 0x00FF0000 becomes B 0, G 0, R 255, and at 24
            // bits the top byte falls away.
            std::memcpy(p, &bgra, static_cast<size_t>(bits_pixel / 8));
        }
    return b;
}

TEST_F(GdiPresenter, OverlaysBlendAsAlphaSays) {
    TestPicture pic(64, 64);
    const RenderFrameDesc frame = pic.Frame();
    // 24-bit red at constant alpha 128, 32-bit premultiplied half-transparent
    // green, a hidden one, and a handle that is no bitmap.
    gdi::hbitmap red = MakeBitmap(24, 4, 4, 0x00FF0000);
    gdi::hbitmap green = MakeBitmap(32, 4, 4, 0x80008000);
    ASSERT_TRUE(red && green);
    RenderOverlayDesc a;
    a.bitmap = red;
    // Both corners belong to the rectangle: 2 to 9 is 8 pixels, so the 4 x 4 bitmap is stretched
    // to twice its size.
    a.x1 = 2, a.y1 = 2, a.x2 = 9, a.y2 = 9;  // 8 x 8 at (2, 2)
    a.alpha = 128;
    RenderOverlayDesc b;
    b.bitmap = green;
    b.flags = 1 | 2;  // x from the right edge
    // Distances from the last column: 63 - 9 = 54 and 63 - 2 = 61, again 8 pixels wide.
    b.x1 = 9, b.x2 = 2, b.y1 = 20, b.y2 = 27;  // 8 x 8 at (54, 20)
    RenderOverlayDesc hidden = a;
    hidden.flags = kOverlayHidden;
    hidden.y1 = 40, hidden.y2 = 47;
    RenderOverlayDesc bogus = a;
    // It keeps the rectangle of a, so anything painted for this handle would show as a wrong blend
    // in the red square.
    bogus.bitmap = reinterpret_cast<gdi::hbitmap>(uintptr_t{0x1234});
    presenter_->SetPic(1, &a);
    presenter_->SetPic(2, &b);
    presenter_->SetPic(3, &hidden);
    presenter_->SetPic(4, &bogus);
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, nullptr), 1);
    const PresenterDeviceRecord* copy = presenter_->Overlays()[1].device.get();
    EXPECT_NE(copy, nullptr) << "the 24-bit picture is converted";
    EXPECT_EQ(presenter_->Overlays()[2].device.get(), nullptr) << "the 32-bit picture is used directly";
    // The expected value per channel: source times constant alpha, plus what lies under it times
    // the rest. Red 255 at constant 128 gives 128, and over a red of 100 adds 100 * 127 / 255 =
    // 49, so 177. Premultiplied colours never exceed their alpha, so a channel cannot overflow
    // into the next one.
    auto blend = [](uint32_t under, uint32_t over, int a_over, int constant) {
        uint32_t out = 0;
        for (int k = 0; k < 24; k += 8) {
            const int s = int((over >> k) & 0xFF) * constant / 255;  // premultiplied, scaled
            const int sa = a_over * constant / 255;
            out |= uint32_t(s + int((under >> k) & 0xFF) * (255 - sa) / 255) << k;
        }
        return out;
    };
    const win::surface shown = Shown();
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            // The hidden overlay and the invalid handle have no part in the expected picture, so
            // any trace of them fails the comparison. The tolerance of 2 leaves room for other
            // rounding than these truncating divisions.
            uint32_t want = pic.At(x, y);
            if (x >= 2 && x < 10 && y >= 2 && y < 10) want = blend(want, 0xFF0000, 255, 128);
            if (x >= 54 && x < 62 && y >= 20 && y < 28) want = blend(want, 0x008000, 128, 255);
            ASSERT_LE(MaxDiff(shown.pixel(x, y) & 0xFFFFFF, want), 2)
                << x << "," << y << " shown " << std::hex << shown.pixel(x, y) << " want " << want;
        }
    // The converted copy is kept while the size stays.
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_EQ(presenter_->Overlays()[1].device.get(), copy);
    // The presenter uses the 32-bit bitmap directly, so it is released before the bitmaps are
    // deleted. Both were made after the fixture's count and have to be gone before teardown
    // compares it.
    presenter_.reset();
    gdi::delete_object(red);
    gdi::delete_object(green);
}

TEST_F(GdiPresenter, BadFramesAndCursorsDrawNothing) {
    TestPicture pic(64, 64);
    // A missing frame still returns 1, as do the refused ones below. Whether something was drawn
    // shows only in the converter's count and the window's pixels.
    ASSERT_EQ(presenter_->Draw(nullptr, nullptr, 0, nullptr), 1);
    RenderFrameDesc frame = pic.Frame();
    // 8 + 60 = 68 is past the width of 64, so the frame is turned down before the converter is
    // asked.
    frame.valid = R(8, 0, 60, 64);  // reaches past the buffer
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_EQ(converter_.calls, 0);
    frame.format = 99;  // unlisted format: the writer refuses, the window stays unpainted
    frame.valid = R(0, 0, 64, 64);
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, nullptr), 1);

    // A converter failure leaves the window unpainted; the next frame, even
    // without dirty rectangles, is converted whole.
    frame = pic.Frame();
    converter_.fail = true;
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, nullptr), 1);
    // Still 0 because none of the draws so far has painted the window; the first good frame comes
    // only after this check.
    EXPECT_EQ(Shown().pixel(9, 9) & 0xFFFFFF, 0u);
    converter_.fail = false;
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, nullptr), 1);
    EXPECT_EQ(Shown().pixel(9, 9) & 0xFFFFFF, pic.At(9, 9));

    RenderCursorShape odd;
    // 8 rows of 24 bytes, so the shape's buffer is as large as its fields claim and only the depth
    // is unsupported.
    uint8_t bits[64 * 3] = {};
    odd.id = 3, odd.width = 8, odd.height = 8, odd.row_bytes = 24, odd.bits_pixel = 24, odd.xor_bits = bits;
    const OrreryRect at = R(0, 0, 8, 8);
    // The cursor space equals the picture's size, so the cursor rectangle applies unscaled.
    const int32_t space[2] = {64, 64};
    presenter_->SetCursor(&odd, &at);
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, space), 1);
    EXPECT_EQ(Shown().pixel(0, 0) & 0xFFFFFF, pic.At(0, 0)) << "24-bit cursors are not drawn";
    MonoCursor mono;
    RenderCursorShape narrow = mono.shape;
    narrow.id = 4;
    // Eight pixels of one bit need at least one byte per row, and the masks are otherwise the
    // valid ones of the mono cursor. If it were drawn, pixel (1, 1) would be white.
    narrow.row_bytes = 0;
    presenter_->SetCursor(&narrow, &at);
    ASSERT_EQ(presenter_->Draw(&frame, nullptr, 0, space), 1);
    EXPECT_EQ(Shown().pixel(1, 1) & 0xFFFFFF, pic.At(1, 1)) << "rows too short for the shape";
}

}  // namespace
