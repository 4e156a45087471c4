// Drawing: regions, device-context primitives, text with FreeType, and PNG /
// JPEG images, checked against Python's standard library where it can judge.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "compat/window/dc.h"
#include "compat/window/image.h"
#include "compat/window/region.h"
#include "compat/window/surface.h"
#include "compat/window/text.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

using namespace compat::win;

namespace {

// Files go into one private folder, removed when the program ends.
std::string temp_path(const std::string& name) {
    // Built on the first call and kept for the rest of the program, so callers share one folder
    // and a name used twice means the same file.
    static const test_support::temp_dir dir;
    return dir.path() + "/" + name;
}

// ---- regions ---------------------------------------------------------------

int64_t area(const region& r) {
    // The sum is the true area only while the parts do not overlap. Two 10 x 10 squares that share
    // 5 x 5 pixels must give 100 + 100 - 25 = 175, and parts that overlapped would give 200. The
    // 64-bit cast comes before the multiplication, so a large part cannot overflow.
    int64_t a = 0;
    for (const rect& part : r.rects()) a += static_cast<int64_t>(part.width()) * part.height();
    return a;
}

// Two 10 x 10 squares overlap in the 5 x 5 square from (5, 5) to (10, 10), and each mode is
// checked three ways: by the complexity it returns, by area, and by points inside and outside the
// result.
TEST(Region, CombineModes) {
    const region a(rect{0, 0, 10, 10});
    const region b(rect{5, 5, 15, 15});
    struct combine_case {
        const char* name;
        int mode;
        int64_t area;
        int complexity;
        std::vector<std::pair<point, bool>> probes;
    };
    // The areas follow from the overlap of 25: diff is 100 - 25 = 75, xor is 75 + 75 = 150, and
    // copy is the first square alone. The area alone would not show where the pixels lie, so the
    // probes take one point from the overlap and others from outside it.
    const std::vector<combine_case> cases = {
        {"and", RGN_AND, 25, SIMPLEREGION, {{{7, 7}, true}, {{2, 2}, false}, {{12, 12}, false}}},
        {"or", RGN_OR, 175, COMPLEXREGION, {{{7, 7}, true}, {{2, 2}, true}, {{12, 2}, false}}},
        {"diff", RGN_DIFF, 75, COMPLEXREGION, {{{7, 7}, false}, {{2, 2}, true}, {{12, 12}, false}}},
        {"xor", RGN_XOR, 150, COMPLEXREGION, {{{7, 7}, false}, {{2, 2}, true}, {{12, 12}, true}}},
        {"copy", RGN_COPY, 100, SIMPLEREGION, {{{7, 7}, true}, {{12, 12}, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        region out;
        EXPECT_EQ(out.combine(a, b, c.mode), c.complexity);
        EXPECT_EQ(area(out), c.area);
        for (const auto& [p, inside] : c.probes) EXPECT_EQ(out.contains(p), inside) << p.x << "," << p.y;
    }
    // An unknown mode gives 0, the error value, which is not the same as NULLREGION for a valid
    // but empty result.
    region bad;
    EXPECT_EQ(bad.combine(a, b, 99), 0);
}

TEST(Region, OffsetBoxEqualityAndEmptiness) {
    region r(rect{0, 0, 4, 4});
    // The two pieces leave a gap from column 4 to column 10, which makes the bounding box larger
    // than the area covered.
    r.unite(rect{10, 0, 12, 2});
    EXPECT_EQ(r.box(), (rect{0, 0, 12, 4}));
    r.offset(5, -1);
    EXPECT_EQ(r.box(), (rect{5, -1, 17, 3}));
    EXPECT_TRUE(r.overlaps({16, 0, 20, 20}));
    // This rectangle fills the gap between the moved pieces exactly, from column 9 to column 15.
    // It lies inside the box but touches no piece, so a test against the box alone would wrongly
    // say true. Right edges are exclusive, so sharing the edge at 9 is no overlap.
    EXPECT_FALSE(r.overlaps({9, -1, 15, 3}));
    // The same two pieces, built at their final place, must equal the region that was moved there.
    region same(rect{5, -1, 9, 3});
    same.unite(rect{15, -1, 17, 1});
    EXPECT_TRUE(r == same);
    // Taking away more than the region covers leaves an empty region, whose box is a default rect
    // and not the last box it had.
    r.subtract(rect{0, -10, 100, 100});
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.complexity(), NULLREGION);
    EXPECT_EQ(r.box(), rect{});
    // A rectangle without width covers nothing, although its height is 4.
    EXPECT_TRUE(region(rect{5, 5, 5, 9}).empty());
}

// assign and rects(out) keep their storage (the presenting path reuses one
// region and one list) and answer what a new region and rects() would.
TEST(Region, AssignAndRectsIntoAListReplaceWhatWasThere) {
    region r(rect{0, 0, 4, 4});
    r.unite(rect{10, 0, 12, 2});
    // The list starts with three unrelated entries, so a call that appended would give six.
    std::vector<rect> list = {rect{1, 1, 2, 2}, rect{3, 3, 4, 4}, rect{5, 5, 6, 6}};
    r.rects(list);
    EXPECT_EQ(list, r.rects());
    // Rows 0 and 1 hold the spans 0 to 4 and 10 to 12, and rows 2 and 3 hold only 0 to 4, which
    // makes 2 + 1 = 3 rectangles.
    EXPECT_EQ(list.size(), 3u);  // two bands, the first with two spans
    r.assign(rect{2, 3, 7, 9});
    EXPECT_TRUE(r == region(rect{2, 3, 7, 9}));
    r.rects(list);
    EXPECT_EQ(list, (std::vector<rect>{rect{2, 3, 7, 9}}));
    // Assigning a rectangle of no width must empty the region, and the list must then lose the
    // entry it still holds.
    r.assign(rect{4, 4, 4, 8});
    EXPECT_TRUE(r.empty());
    r.rects(list);
    EXPECT_TRUE(list.empty());
}

// ---- device context ----------------------------------------------------------

constexpr uint32_t white = 0xffffffffu;

// Starting from opaque white lets a test take any other colour as something that was drawn.
surface white_surface(int32_t w, int32_t h) {
    surface s(w, h);
    s.fill(white);
    return s;
}

TEST(DeviceContext, FillRespectsClipAndOrigin) {
    surface s = white_surface(20, 20);
    region clip(rect{0, 0, 5, 5});
    dc d(s, {2, 2}, &clip);
    // With the origin added, the rectangle runs from -8 to 102 on both axes and covers the whole
    // surface. Only the clip limits it, to 5 x 5 = 25 pixels.
    d.fill_rect({-10, -10, 100, 100}, rgb(1, 2, 3));
    // The count covers the whole surface, so a pixel painted outside the clip would show up as
    // well.
    int changed = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) changed += s.pixel(x, y) != white;
    EXPECT_EQ(changed, 25);
    EXPECT_EQ(s.pixel(4, 4), pixel_of(rgb(1, 2, 3)));
}

TEST(DeviceContext, WidePenFrameIsCentredOnTheEdges) {
    surface s = white_surface(100, 100);
    dc d(s);
    d.select_pen({PS_SOLID, 10, rgb(244, 244, 244)});
    // With the first field true the brush paints nothing, which is why the middle at (50, 50)
    // stays white.
    d.select_brush({true, 0});
    // Right and bottom are exclusive, so the outline runs along 5 and 94. The 10 wide pen covers 5
    // pixels before that line and 4 after it: columns 0 to 9 on the left and 89 to 98 on the
    // right. Column 99 stays white.
    d.rectangle({5, 5, 95, 95});
    const uint32_t frame = pixel_of(rgb(244, 244, 244));
    struct probe {
        int x, y;
        uint32_t expected;
    };
    // The probes stand in pairs on both sides of a border, such as 9 and 10 or 98 and 99, so a
    // frame shifted or widened by one pixel fails.
    for (const probe& p : std::vector<probe>{{0, 50, frame}, {9, 50, frame}, {10, 50, white}, {88, 50, white},
                                             {89, 50, frame}, {98, 50, frame}, {99, 50, white}, {50, 0, frame},
                                             {50, 98, frame}, {50, 50, white}}) {
        EXPECT_EQ(s.pixel(p.x, p.y), p.expected) << p.x << "," << p.y;
    }
}

TEST(DeviceContext, ThinRectangleRoundRectAndLines) {
    surface s = white_surface(40, 40);
    dc d(s);
    d.select_pen({PS_SOLID, 1, rgb(0, 0, 0)});
    d.select_brush({false, rgb(255, 0, 0)});
    // The outline covers columns and rows 2 and 5 and the brush fills 3 and 4. Column 6 is the
    // exclusive right edge and must stay untouched.
    d.rectangle({2, 2, 6, 6});
    EXPECT_EQ(s.pixel(2, 2), pixel_of(0));
    EXPECT_EQ(s.pixel(5, 4), pixel_of(0));
    EXPECT_EQ(s.pixel(3, 3), pixel_of(rgb(255, 0, 0)));
    EXPECT_EQ(s.pixel(6, 4), white);

    d.round_rect({10, 10, 40, 40}, 16, 16);
    EXPECT_EQ(s.pixel(10, 10), white);  // the corner is cut off
    EXPECT_EQ(s.pixel(25, 10), pixel_of(0));
    EXPECT_EQ(s.pixel(25, 25), pixel_of(rgb(255, 0, 0)));

    // No pen is selected for this surface, so the black line also checks the pen that a new dc
    // starts with.
    surface l = white_surface(10, 10);
    dc ld(l);
    ld.move_to(0, 0);
    ld.line_to(5, 5);
    // A 45 degree line gives one pixel for each column, and the white pixel at (1, 0) shows that
    // it is not thickened.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(l.pixel(i, i), pixel_of(0));
    EXPECT_EQ(l.pixel(5, 5), white);  // the end point is not drawn
    EXPECT_EQ(l.pixel(1, 0), white);
}

TEST(DeviceContext, BlitsStretchesAndBlends) {
    // The four source pixels have different colours, so a result tells which source pixel it came
    // from.
    surface src(2, 2);
    src.set_pixel(0, 0, pixel_of(rgb(255, 0, 0)));
    src.set_pixel(1, 0, pixel_of(rgb(0, 255, 0)));
    src.set_pixel(0, 1, pixel_of(rgb(0, 0, 255)));
    src.set_pixel(1, 1, pixel_of(rgb(255, 255, 255)));

    surface big = white_surface(4, 4);
    dc d(big);
    // Without a mode set, each target pixel takes one source pixel, found by halving its
    // coordinates: (2, 1) reads (1, 0) and (1, 3) reads (0, 1).
    ASSERT_TRUE(d.stretch_blt(0, 0, 4, 4, src, 0, 0, 2, 2));
    EXPECT_EQ(big.pixel(1, 1), src.pixel(0, 0));
    EXPECT_EQ(big.pixel(2, 1), src.pixel(1, 0));
    EXPECT_EQ(big.pixel(1, 3), src.pixel(0, 1));
    d.set_stretch_blt_mode(HALFTONE);
    ASSERT_TRUE(d.stretch_blt(0, 0, 4, 4, src, 0, 0, 2, 2));
    // The centre of target column 1 lies at 1.5 / 2 - 0.5 = 0.25 on the way from the red pixel to
    // the green one, so a filtered result holds some of both. Picking one pixel would leave one of
    // the channels at 0.
    uint32_t mid = big.pixel(1, 0);  // between red and green
    EXPECT_GT((mid >> 16) & 0xff, 0u);
    EXPECT_GT((mid >> 8) & 0xff, 0u);

    surface copy = white_surface(3, 3);
    dc c(copy);
    // The target starts one pixel outside, so source (1, 1) lands on (0, 0). Target (1, 1) would
    // need source (2, 2), which does not exist, and so it keeps its white.
    ASSERT_TRUE(c.bit_blt(-1, -1, 3, 3, src, 0, 0));  // clipped at the top left
    EXPECT_EQ(copy.pixel(0, 0), src.pixel(1, 1));
    EXPECT_EQ(copy.pixel(1, 1), white);

    surface dst = white_surface(2, 1);
    dc b(dst);
    surface half(1, 1);
    half.fill(0x80000000u);  // premultiplied black at alpha 128
    // The source adds 0 and the white target keeps 255 * (255 - 128) / 255 = 127, or 0x7f, in each
    // colour. Alpha adds up to 128 + 127 = 255.
    ASSERT_TRUE(b.alpha_blend(0, 0, 1, 1, half, 0, 0, 1, 1, 255, true));
    EXPECT_EQ(dst.pixel(0, 0), 0xff7f7f7fu);
    surface red(1, 1);
    red.fill(pixel_of(rgb(255, 0, 0)));
    // Here the constant 128 alone sets the mix. Red gives 128 + 127 = 255, while green and blue
    // keep 127 of the white.
    ASSERT_TRUE(b.alpha_blend(1, 0, 1, 1, red, 0, 0, 1, 1, 128, false));
    EXPECT_EQ(dst.pixel(1, 0), 0xffff7f7fu);
    // A target without width is reported as a failure, not as a blend with nothing to do.
    EXPECT_FALSE(b.alpha_blend(0, 0, 0, 1, red, 0, 0, 1, 1, 255, false));
}

// ---- text --------------------------------------------------------------------

TEST(Text, UiFacesMapToDejaVu) {
    // Only the end of the path is compared, since the font folder differs between systems. The
    // extension belongs to the match: "DejaVuSans.ttf" is not found in the name of the bold file.
    EXPECT_NE(font_file_for("Segoe UI", FW_NORMAL, false).find("DejaVuSans.ttf"), std::string::npos);
    EXPECT_NE(font_file_for("Segoe UI", FW_BOLD, false).find("DejaVuSans-Bold.ttf"), std::string::npos);
    EXPECT_NE(font_file_for("Tahoma", FW_NORMAL, false).find("DejaVuSans.ttf"), std::string::npos);
    EXPECT_NE(font_file_for("Courier New", FW_NORMAL, true).find("DejaVuSansMono-Oblique.ttf"), std::string::npos);
}

TEST(Text, MeasurementGrowsWithTheTextAndTheWeight) {
    // A negative height asks for the size of the letters without the extra room above them, so the
    // cell may be taller than 24. The positive height further down sets the cell itself.
    auto regular = font::create({-24, FW_NORMAL, false, "Segoe UI", ANTIALIASED_QUALITY});
    auto bold = font::create({-24, FW_BOLD, false, "Segoe UI", ANTIALIASED_QUALITY});
    ASSERT_TRUE(regular && bold);
    // Starting at -1 lets the empty string pass with a width of 0. Each later string begins with
    // the one before it, so its width must grow, while the height stays that of the cell even
    // without text.
    int32_t last = -1;
    for (std::u16string t : {u"", u"S", u"Sh", u"Share", u"Share iPhone", u"Share iPhone/iPad Screen"}) {
        size s = regular->measure(t);
        EXPECT_GT(s.cx, last) << std::string(t.begin(), t.end());
        last = s.cx;
        EXPECT_EQ(s.cy, regular->metrics().height);
    }
    EXPECT_GT(bold->measure(u"Screen Mirroring").cx, regular->measure(u"Screen Mirroring").cx);
    EXPECT_GE(regular->metrics().height, 24);
    auto cell = font::create({30, FW_NORMAL, false, "Segoe UI", DEFAULT_QUALITY});
    ASSERT_TRUE(cell);
    EXPECT_NEAR(cell->metrics().height, 30, 1);  // a positive height is the cell height
}

TEST(Text, PaintedTextHasGlyphPixelsInsideItsCellAndSurvivesPng) {
    auto f = font::create({-24, FW_BOLD, false, "Segoe UI", ANTIALIASED_QUALITY});
    ASSERT_TRUE(f);
    surface s = white_surface(400, 60);
    dc d(s);
    d.select_font(f);
    // With no background painted, each pixel that is not white comes from a glyph, and the counts
    // below rely on that.
    d.set_bk_mode(TRANSPARENT);
    d.set_text_color(rgb(0, 0, 0));
    const std::u16string text = u"Share iPhone/iPad Screen";
    ASSERT_TRUE(d.text_out(10, 10, text));
    size extent = d.text_extent(text);
    int dark = 0, outside = 0, grey = 0;
    for (int y = 0; y < s.height(); ++y) {
        for (int x = 0; x < s.width(); ++x) {
            uint32_t p = s.pixel(x, y);
            if (p == white) continue;
            // Two extra columns are allowed on the right, where the last glyph may reach past its
            // advance. The other three sides have no slack.
            bool inside = x >= 10 && x < 10 + extent.cx + 2 && y >= 10 && y < 10 + extent.cy;
            outside += !inside;
            // Black over white gives grey with equal channels, so the lowest byte is enough to
            // judge how dark a pixel is.
            if ((p & 0xff) < 64) ++dark;
            else ++grey;
        }
    }
    EXPECT_GT(dark, 200);
    EXPECT_GT(grey, 0);  // smoothed edges
    EXPECT_EQ(outside, 0);

    const std::string file = temp_path("text.png");
    ASSERT_TRUE(write_png_file(s, file));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_file(file, bytes));
    surface back;
    ASSERT_TRUE(decode_png(bytes, back));
    // PNG loses nothing, so the whole surface must come back equal, smoothed edges included.
    EXPECT_EQ(back, s);

    // Python's zlib reads the file on its own: size, chunk checksums and the
    // number of non-white pixels.
    const char* reader = R"PY(
import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, w, h = 8, b'', 0, 0
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    crc = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])[0]
    assert zlib.crc32(kind + body) & 0xffffffff == crc
    if kind == b'IHDR':
        w, h, depth, ctype = struct.unpack('>IIBB', body[:10])
        assert depth == 8 and ctype == 6
    if kind == b'IDAT':
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
stride, prev, nonwhite = w * 4, bytearray(w * 4), 0
for y in range(h):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            line[i] = (line[i] + pred) & 255
    for x in range(w):
        if line[x * 4:x * 4 + 4] != b'\xff\xff\xff\xff':
            nonwhite += 1
    prev = line
print(w, h, nonwhite)
)PY";
    // The script undoes the row filters itself, so its count does not depend on decode_png. It
    // compares all four bytes with 255, which means that a background pixel must also have been
    // written with full alpha.
    std::istringstream answer(test_support::run_python(reader, {file}).out);
    // If the script prints nothing, these values remain, and none of them matches what is
    // expected.
    int w = 0, h = 0, nonwhite = -1;
    answer >> w >> h >> nonwhite;
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 60);
    // The loop above counted each pixel that was not white once, as dark or as grey, so the sum is
    // the number to find in the file.
    EXPECT_EQ(nonwhite, dark + grey);
}

TEST(Text, UnsmoothedTextIsPureAndOpaqueBackgroundFillsTheCell) {
    auto f = font::create({-20, FW_NORMAL, false, "Segoe UI", NONANTIALIASED_QUALITY});
    ASSERT_TRUE(f);
    surface s = white_surface(200, 40);
    dc d(s);
    d.select_font(f);
    d.set_bk_mode(OPAQUE);
    d.set_bk_color(rgb(0, 0, 255));
    d.set_text_color(rgb(0, 0, 0));
    d.text_out(5, 5, u"Mirroring");
    size extent = d.text_extent(u"Mirroring");
    int black = 0;
    for (int y = 0; y < s.height(); ++y)
        for (int x = 0; x < s.width(); ++x) {
            uint32_t p = s.pixel(x, y);
            // Without smoothing there are no mixed colours: a pixel is untouched, background or
            // text. One blended edge pixel would fail here.
            EXPECT_TRUE(p == white || p == pixel_of(0) || p == pixel_of(rgb(0, 0, 255))) << std::hex << p;
            black += p == pixel_of(0);
        }
    EXPECT_GT(black, 50);
    EXPECT_EQ(s.pixel(5, 5), pixel_of(rgb(0, 0, 255)));
    // The last pixel of the cell is at start + extent - 1, as the extent is a size and not a
    // position. Both corners are free of ink, so they show the background colour.
    EXPECT_EQ(s.pixel(5 + extent.cx - 1, 5 + extent.cy - 1), pixel_of(rgb(0, 0, 255)));
    EXPECT_EQ(s.pixel(5 + extent.cx + 1, 5), white);
}

// ---- images ------------------------------------------------------------------

uint32_t pattern(int x, int y) {  // straight-alpha 0xAARRGGBB
    // The Python writer below repeats these formulas, so both must change together. The casts wrap
    // as its & 255 does: at (6, 4) alpha is 240 + 40 = 280, which becomes 24, and blue is 312,
    // which becomes 56.
    return argb(static_cast<uint8_t>(x * 40 + y * 10), static_cast<uint8_t>(x * 37), static_cast<uint8_t>(y * 51),
                static_cast<uint8_t>(x * y * 13));
}

TEST(Image, DecodesAPngWrittenByPython) {
    const char* writer = R"PY(
import sys, zlib, struct
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
w, h = int(sys.argv[2]), int(sys.argv[3])
raw = b''.join(b'\x00' + b''.join(bytes([(x * 37) & 255, (y * 51) & 255, (x * y * 13) & 255, (x * 40 + y * 10) & 255])
                                  for x in range(min(w, 7))) for y in range(min(h, 5)))
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
       chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
open(sys.argv[1], 'wb').write(png)
)PY";
    const std::string file = temp_path("python.png");
    // The script starts each row with filter byte 0, so the stored bytes are the pixel values
    // themselves, in the order red, green, blue, alpha.
    test_support::run_python(writer, {file, "7", "5"});
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read_file(file, bytes));
    surface s;
    ASSERT_TRUE(decode_png(bytes, s));
    ASSERT_EQ(s.width(), 7);
    ASSERT_EQ(s.height(), 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_EQ(s.pixel(x, y), pattern(x, y)) << x << "," << y;
    surface pre;
    ASSERT_TRUE(decode_png(bytes, pre, true));
    uint32_t p = pattern(6, 4);
    uint32_t a = p >> 24;
    // Premultiplying rounds to the nearest value. At (6, 4) red is 222 and alpha 24, so (222 * 24
    // + 127) / 255 gives 21.
    EXPECT_EQ((pre.pixel(6, 4) >> 16) & 0xff, (((p >> 16) & 0xff) * a + 127) / 255);
    EXPECT_EQ(pre.pixel(6, 4) >> 24, a);

    // Dimensions beyond the limits are refused before any pixel is read.
    test_support::run_python(writer, {file, "40000", "5"});
    // The script writes at most 7 x 5 pixels whatever size the header claims, so these files stay
    // small. The path is reused, so the bytes must be read again after each run.
    ASSERT_TRUE(read_file(file, bytes));
    EXPECT_FALSE(decode_png(bytes, s));
    test_support::run_python(writer, {file, "20000", "20000"});
    ASSERT_TRUE(read_file(file, bytes));
    EXPECT_FALSE(decode_png(bytes, s));
}

TEST(Image, JpegDecodesCloseToWhatWasEncoded) {
    const int w = 64, h = 48;
    // Rows are packed without padding, as the pitch of w * 3 tells the encoder. In this test the
    // name hides the rgb() function.
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            // The largest values are 63 * 4 = 252 and 47 * 5 = 235, so neither ramp wraps. A wrap
            // would put a hard edge into the picture, which JPEG keeps less well than a smooth
            // ramp.
            p[0] = static_cast<uint8_t>(x * 4);
            p[1] = static_cast<uint8_t>(y * 5);
            p[2] = 128;
        }
    tjhandle tj = tjInitCompress();
    ASSERT_NE(tj, nullptr);
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    // Full colour resolution and quality 95 keep the coding error small enough for the limit
    // below. The null buffer makes the library allocate one, which tjFree must release after the
    // bytes are copied.
    ASSERT_EQ(tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_444, 95, 0), 0);
    std::vector<uint8_t> bytes(jpeg, jpeg + jpeg_size);
    tjFree(jpeg);
    tjDestroy(tj);

    surface s;
    ASSERT_TRUE(decode_image(bytes, s));
    ASSERT_EQ(s.width(), w);
    ASSERT_EQ(s.height(), h);
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t p = s.pixel(x, y);
            const uint8_t* q = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            EXPECT_EQ(p >> 24, 255u);
            // The source holds bytes in the order R, G, B and the surface packs them as
            // 0xAARRGGBB. Only the largest error of any channel is kept, so a bad decode gives one
            // failure instead of thousands.
            worst = std::max({worst, std::abs(static_cast<int>((p >> 16) & 0xff) - q[0]),
                              std::abs(static_cast<int>((p >> 8) & 0xff) - q[1]),
                              std::abs(static_cast<int>(p & 0xff) - q[2])});
        }
    EXPECT_LE(worst, 8);

    // The first 100 bytes end among the header tables, before any picture data.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 100);
    EXPECT_FALSE(decode_jpeg(cut, s));
    std::vector<uint8_t> junk(500, 0x5a);
    EXPECT_FALSE(decode_image(junk, s));
    // A valid signature and the start of a header chunk, which ends before the width. It gets past
    // a check of the signature and must fail in the decoder.
    std::vector<uint8_t> fake_png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    EXPECT_FALSE(decode_image(fake_png, s));
    EXPECT_FALSE(decode_png({}, s));
}

}  // namespace
