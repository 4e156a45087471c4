// The view's system cursor: the cursor frame's AND/XOR planes or AND mask and
// 32-bit colour become a cursor of the window layer whose bitmaps and shown
// pixels match what numpy makes of the same buffers; one icon per shape id.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compat/window/cursor.h"
#include "orrery/orrery/source/asview/as_view_cursor_icon.h"
#include "tests/orrery/orrery/source/render/as_test_frames.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
namespace win = compat::win;
namespace gdi = compat::win::gdi;

// numpy's reading of the buffers: the mask bitmap's rows (2-byte aligned),
// the colour bitmap's rows and the shown pixels (premultiplied BGRA words).
const char* const kOracle = R"(
import sys, json
import numpy as np
d = json.load(sys.stdin)
w, h, m = d['w'], d['h'], (d['w'] + 31) // 32 * 4
mask = np.frombuffer(bytes.fromhex(d['mask']), np.uint8)
color = np.frombuffer(bytes.fromhex(d['color']), np.uint8)
def plane(buf):
    return np.unpackbits(buf[:h * m].reshape(h, m), axis=1)[:, :w].astype(np.uint64)
def pack(bits):
    padded = np.zeros((bits.shape[0], (w + 15) // 16 * 16), np.uint8)
    padded[:, :w] = bits
    return np.packbits(padded, axis=1).tobytes().hex()
A = plane(mask)
if d['depth'] == 1:
    X = plane(color)
    mask_hex, color_hex = pack(np.vstack([A, X])), '-'
    px = np.where(A == 0, np.where(X == 0, 0xFF000000, 0xFFFFFFFF), np.where(X == 0, 0, 0xFF000000))
else:
    s = d['stride']
    c = np.ascontiguousarray(color[:h * s].reshape(h, s)[:, :4 * w])
    color_hex, mask_hex = c.tobytes().hex(), pack(A)
    words = c.view('<u4').reshape(h, w).astype(np.uint64)
    px = words if (words >> 24).any() else np.where(A == 1, 0, words | 0xFF000000)
print(mask_hex)
print(color_hex)
print(' '.join(str(int(v)) for v in px.flatten()))
)";

// std::mt19937 gives the same sequence for a seed on every platform, so a failing case can be
// repeated. `clear_alpha` zeroes bytes 3, 7, 11 and so on, the top byte of each 32-bit pixel; this
// lines up in every row only while the stride is a multiple of 4.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, bool clear_alpha = false) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
    if (clear_alpha)
        for (size_t i = 3; i < n; i += 4) v[i] = 0;
    return v;
}

struct icon_case {
    std::string name;
    int32_t depth, width, height, stride;
    size_t mask_bytes, color_bytes;  // longer than the planes, so joins of whole buffers would misplace rows
    bool clear_alpha;
};

// Each case gives the same random buffers to the icon builder and to the Python script, then
// compares the mask bitmap, the colour bitmap and the final pixels in turn.
TEST(ASViewCursorIcon, BitmapsAndPixelsMatchNumpy) {
    // Mask rows come in 4-byte steps: width 13 takes 4 bytes and width 40 takes 8. In the first
    // case the AND plane is 20 bytes of a 27-byte buffer, so the XOR rows must follow byte 20 and
    // not byte 27. Stride 60 at width 13 leaves 8 unused bytes after the 52 of each colour row,
    // which must not reach the bitmap.
    const std::vector<icon_case> cases = {
        {"1-bit, width 13, buffers longer than the planes", 1, 13, 5, 4, 5 * 4 + 7, 5 * 4 + 3, false},
        {"1-bit, width 40", 1, 40, 3, 8, 3 * 8, 3 * 8, false},
        {"32-bit without alpha, width 13, stride 60", 32, 13, 5, 60, 5 * 4 + 9, 5 * 60, true},
        {"32-bit with alpha, width 7", 32, 7, 4, 28, 4 * 4, 4 * 28, false},
    };
    uint32_t seed = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed moves on for each buffer, so the mask and the colour data differ within a case
        // and between cases.
        const std::vector<uint8_t> mask = random_bytes(c.mask_bytes, ++seed);
        const std::vector<uint8_t> color = random_bytes(c.color_bytes, ++seed, c.clear_alpha);
        CursorIconBits bits;
        bits.hot_x = 3;
        bits.hot_y = 2;
        bits.width = c.width;
        bits.height = c.height;
        bits.stride = c.stride;
        bits.depth = c.depth;
        // The structure takes plain pointers, so both vectors must outlive the build call.
        bits.mask = mask.data();
        bits.mask_length = static_cast<uint32_t>(mask.size());
        bits.color = color.data();
        bits.color_length = static_cast<uint32_t>(color.size());
        win::hicon icon = BuildCursorIconFromBits(bits, nullptr);
        ASSERT_NE(icon, nullptr);

        test_support::run_options o;
        std::ostringstream in;
        in << R"({"w": )" << c.width << R"(, "h": )" << c.height << R"(, "stride": )" << c.stride
           << R"(, "depth": )" << c.depth << R"(, "mask": ")" << test_support::to_hex(mask) << R"(", "color": ")"
           << test_support::to_hex(color) << R"("})";
        o.input = in.str();
        o.capture_err = true;
        const auto py = test_support::run_python(kOracle, {}, o);
        ASSERT_EQ(py.status, 0) << py.err;
        std::istringstream out(py.out);
        std::string want_mask, want_color;
        // A 1-bit case prints "-" for the colour, which keeps two words ahead of the pixels. The
        // stream is now at the first pixel value and is read on in the loop below.
        out >> want_mask >> want_color;

        win::icon_info info;
        ASSERT_TRUE(win::get_icon_info(icon, info));
        // False marks a cursor rather than an icon, and only then does the hot spot matter.
        EXPECT_FALSE(info.icon);
        EXPECT_EQ(info.x_hotspot, 3u);
        EXPECT_EQ(info.y_hotspot, 2u);
        // Two hex digits make a byte. For the 13 x 5 1-bit case the mask holds the AND rows above
        // the XOR rows: 10 rows of 2 bytes, 20 in all. At 32 bits it holds the AND rows alone, 10
        // bytes for the same size.
        std::vector<uint8_t> got(want_mask.size() / 2);
        EXPECT_EQ(gdi::get_bitmap_bits(info.mask, static_cast<int32_t>(got.size()), got.data()),
                  static_cast<int32_t>(got.size()));
        EXPECT_EQ(test_support::to_hex(got), want_mask);
        if (c.depth == 1) {
            // A monochrome cursor has no colour bitmap, as both planes sit in the mask.
            EXPECT_EQ(info.color, nullptr);
        } else {
            ASSERT_NE(info.color, nullptr);
            // Rows are expected without their stride padding: 13 x 4 x 5 = 260 bytes where the
            // source had 300.
            got.assign(want_color.size() / 2, 0);
            gdi::get_bitmap_bits(info.color, static_cast<int32_t>(got.size()), got.data());
            EXPECT_EQ(test_support::to_hex(got), want_color);
        }
        win::cursor_image image;
        ASSERT_TRUE(win::get_cursor_image(icon, image));
        EXPECT_EQ(image.width, c.width);  // the image size, not the display size
        EXPECT_EQ(image.height, c.height);
        // For 1-bit shapes, AND 0 gives opaque black or white by the XOR bit, AND 1 with XOR 0 is
        // transparent, and AND 1 with XOR 1 is expected as opaque black. For 32-bit shapes the
        // words stand as they are if any has alpha; otherwise the mask picks between transparent
        // and opaque.
        for (size_t i = 0; i < image.pixels.size(); ++i) {
            uint64_t want = 0;
            out >> want;
            ASSERT_EQ(image.pixels[i], want) << "pixel " << i;
        }
        // The bitmaps from get_icon_info are the test's to delete, apart from the icon itself.
        gdi::delete_object(info.mask);
        if (info.color) gdi::delete_object(info.color);
        win::destroy_icon(icon);
    }
}

TEST(ASViewCursorIcon, ShortBuffersOrABadDepthGiveNoIcon) {
    const std::vector<uint8_t> bytes(64, 0);
    CursorIconBits bits;
    bits.width = 16;
    bits.height = 4;
    bits.stride = 64;
    bits.depth = 1;
    bits.mask = bits.color = bytes.data();
    // A 16-pixel row is padded to 4 bytes, so four rows need 16 and this is one byte short.
    bits.mask_length = 15;  // needs 4 x 4
    bits.color_length = 64;
    EXPECT_EQ(BuildCursorIconFromBits(bits, nullptr), nullptr);
    bits.depth = 32;
    // The mask is now exactly long enough, so it is no longer a reason to refuse.
    bits.mask_length = 16;
    bits.stride = 60;  // below 4 x width
    EXPECT_EQ(BuildCursorIconFromBits(bits, nullptr), nullptr);
    EXPECT_EQ(CreateMaskBitmap(16, 2, bytes.data(), 1), nullptr);  // a row needs 2 bytes
}

// Two separate containers share shape id 5 and a third has id 6, which shows that the icon is kept
// by id and not by container.
TEST(ASViewCursorIcon, OneIconPerShapeId) {
    as_test::cursor_spec shape;
    shape.id = 5;
    com_ptr<IContainer> first = as_test::make_cursor(shape);
    com_ptr<IContainer> same_shape = as_test::make_cursor(shape);
    shape.id = 6;
    shape.depth = 1;
    com_ptr<IContainer> other = as_test::make_cursor(shape);
    // Counts are compared with this starting value, so icons alive from elsewhere do not disturb
    // the test.
    const int before = win::live_icon_count();
    {
        CASViewCursorIcon icons;
        win::hicon a = icons.BuildCursorIcon(first.get(), nullptr);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(icons.IsFor(5));
        EXPECT_EQ(icons.BuildCursorIcon(same_shape.get(), nullptr), a);  // another frame, the same shape
        EXPECT_EQ(win::live_icon_count(), before + 1);
        // Showing the icon first makes the next build replace one that is in use.
        win::set_cursor(a);
        win::hicon b = icons.BuildCursorIcon(other.get(), nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(icons.IsFor(5));
        EXPECT_TRUE(icons.IsFor(6));
        EXPECT_EQ(win::live_icon_count(), before + 1);  // the old one went, though it was shown
        EXPECT_EQ(icons.BuildCursorIcon(nullptr, nullptr), nullptr);
    }
    // Leaving the scope destroyed the holder, and the last icon went with it.
    EXPECT_EQ(win::live_icon_count(), before);
}

}  // namespace
