// Geometry, colour and text helpers: the chroma alignment rows, colour
// records, transforms, near-equality, and the UTF conversions against
// Python's codecs (malformed input converted, never refused).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/kernel/thread.h"
#include "orrery/orrery/source/core/geometry_color_text.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using Orrery::OrreryRect;

TEST(GeometryColorText, ChromaAlignment) {
    struct Row {
        int32_t format;
        OrreryRect rect;
        int32_t origin[2], size[2], odd[2];
    };
    auto R = [](int32_t x, int32_t y, int32_t w, int32_t h) {
        OrreryRect r;
        r.Set(x, y, w, h);
        return r;
    };
    // In these rows formats 6, 7 and 10 align both axes, 8 and 9 the horizontal one alone. An
    // aligned origin goes down to an even value, odd is the amount taken off, and size plus odd is
    // rounded up to even: x -3 with width 4 gives origin -4, odd 1 and 4 + 1 = 5, so 6. In the
    // first wrap row INT32_MAX + 1 becomes INT32_MIN.
    const Row rows[] = {
        {6, R(3, 5, 7, 9), {2, 4}, {8, 10}, {1, 1}},
        {7, R(3, 5, 7, 9), {2, 4}, {8, 10}, {1, 1}},
        {8, R(3, 5, 7, 9), {2, 5}, {8, 9}, {1, 0}},
        {9, R(3, 5, 7, 9), {2, 5}, {8, 9}, {1, 0}},
        {1, R(3, 5, 7, 9), {3, 5}, {7, 9}, {0, 0}},
        {5, R(3, 5, 7, 9), {3, 5}, {7, 9}, {0, 0}},
        {11, R(3, 5, 7, 9), {3, 5}, {7, 9}, {0, 0}},
        {10, R(2, 2, 5, 3), {2, 2}, {6, 4}, {0, 0}},
        {12, R(-3, 0, 4, 2), {-4, 0}, {6, 2}, {1, 0}},
        {99, R(-3, -3, 1, 1), {-3, -3}, {1, 1}, {0, 0}},
        // The ends of the range wrap in two's complement.
        {6, R(INT32_MIN + 1, 0, INT32_MAX, 2), {INT32_MIN, 0}, {INT32_MIN, 2}, {1, 0}},
        {8, R(0, 0, INT32_MAX, 1), {0, 0}, {INT32_MIN, 1}, {0, 0}},
    };
    for (const Row& r : rows) {
        int32_t origin[2], size[2], odd[2];
        Orrery::GetChromaAlignedRect(r.format, r.rect, origin, size, odd);
        EXPECT_EQ(origin[0], r.origin[0]) << r.format;
        EXPECT_EQ(origin[1], r.origin[1]) << r.format;
        EXPECT_EQ(size[0], r.size[0]) << r.format;
        EXPECT_EQ(size[1], r.size[1]) << r.format;
        EXPECT_EQ(odd[0], r.odd[0]) << r.format;
        EXPECT_EQ(odd[1], r.odd[1]) << r.format;
    }
    OrreryRect made;
    Orrery::MakeOrreryRect(made, -1, 2, 3, 4);
    EXPECT_EQ(made.x, -1);
    EXPECT_EQ(made.height, 4);
}

TEST(GeometryColorText, ColorsTransformsAndNearEquality) {
    const uint8_t rgba[4] = {10, 20, 30, 255};
    Orrery::AnnotationColor c;
    Orrery::AnnotationColor::FromRGBA(c, rgba);
    EXPECT_EQ(c.alpha, 1.0f);
    EXPECT_EQ(c.red, 10);
    EXPECT_EQ(c.green, 20);
    EXPECT_EQ(c.blue, 30);
    Orrery::AnnotationColor half{0.5f, 1, 2, 3};
    const uint32_t word = Orrery::AnnotationColor::ToRGBA(half);
    // 0.5 * 255 = 127.5 is cut to 127, or 7f. The hex shows the word's bytes in memory order: red,
    // green, blue, alpha.
    EXPECT_EQ(test_support::to_hex(&word, 4), "0102037f");
    // Any alpha is taken: truncated toward zero, its low 8 bits (a float of
    // 2^31 or more, and NaN, have none set).
    struct AlphaRow {
        float alpha;
        const char* hex;
    };
    // -0.5 gives -127.5, cut to -127, whose low byte is 81; 2.0 gives 510 or 0x1FE, whose low byte
    // is fe.
    for (const AlphaRow& r :
         {AlphaRow{-0.5f, "01020381"}, AlphaRow{2.0f, "010203fe"}, AlphaRow{1e20f, "01020300"},
          AlphaRow{-1e20f, "01020300"}, AlphaRow{std::nanf(""), "01020300"}, AlphaRow{HUGE_VALF, "01020300"}}) {
        const uint32_t w = Orrery::AnnotationColor::ToRGBA(Orrery::AnnotationColor{r.alpha, 1, 2, 3});
        EXPECT_EQ(test_support::to_hex(&w, 4), r.hex) << r.alpha;
    }

    Orrery::Xform rotate{0, 1, -1, 0, 0, 0};
    float x = 1, y = 2;
    // x becomes 1 * 0 + 2 * -1 = -2 and y becomes 1 * 1 + 2 * 0 = 1. The sum for y needs the
    // incoming x: taken from the overwritten one it would be -2.
    Orrery::XformPoint(&x, &y, rotate);
    EXPECT_EQ(x, -2.0f);
    EXPECT_EQ(y, 1.0f);
    // A default Xform has to be the identity, else setting the offsets alone would not give 1 + 10
    // and 2 + 20.
    Orrery::Xform shift;
    shift.eDx = 10;
    shift.eDy = 20;
    x = 1, y = 2;
    Orrery::XformPoint(&x, &y, shift);
    EXPECT_EQ(x, 11.0f);
    EXPECT_EQ(y, 22.0f);
    Orrery::Xform scaled{2, 3, 4, 5, 1, 1};
    Orrery::ScaleXformOffset(scaled, 640, 480);
    EXPECT_EQ(scaled.eDx, 640.0f);
    EXPECT_EQ(scaled.eDy, 480.0f);
    EXPECT_EQ(scaled.eM11, 2.0f);
    EXPECT_EQ(scaled.eM22, 5.0f);

    // The rows fit a fixed bound of 0.01 on the difference, with float rounding deciding the close
    // ones: 1.01f is stored just below 1.01 and passes, while 100.01f is stored as about
    // 100.010002 and does not.
    EXPECT_TRUE(Orrery::IsNearlyEqual(2.0f, 2.005f));
    EXPECT_FALSE(Orrery::IsNearlyEqual(2.0f, 2.02f));
    EXPECT_TRUE(Orrery::IsNearlyEqual(1.0f, 1.01f));
    EXPECT_FALSE(Orrery::IsNearlyEqual(100.0f, 100.01f));

    EXPECT_EQ(Orrery::IsOnWindowThread(compat::current_thread_id()), 1);
    const uint32_t window_thread = compat::current_thread_id();
    int32_t other = -1;
    // The join must come before other is read. Its start value -1 differs from both results, so 0
    // shows that the call ran.
    std::thread([&] { other = Orrery::IsOnWindowThread(window_thread); }).join();
    EXPECT_EQ(other, 0);
}

TEST(GeometryColorText, UtfRows) {
    char16_t units[8] = {0x7777, 0x7777};
    EXPECT_EQ(Orrery::Utf8ToUtf16(units, 4, ""), 1);
    EXPECT_EQ(units[0], 0);
    // Counts include the terminator, and a null destination measures without writing.
    EXPECT_EQ(Orrery::Utf8ToUtf16(nullptr, 4, ""), 1);
    const char16_t e_acute[] = {0x00E9, 0};
    EXPECT_EQ(Orrery::Utf16ToUtf8(nullptr, 0, e_acute), 3);
    // The size is in bytes and counts as whole units: 1 byte is 0 units, which just measures; 9
    // bytes are 4 units, enough for abc and its terminator; 7 bytes are 3 units, too few, hence 0.
    EXPECT_EQ(Orrery::Utf8ToUtf16Bytes(units, 1, "abc"), 8);
    EXPECT_EQ(Orrery::Utf8ToUtf16Bytes(units, 9, "abc"), 8);
    EXPECT_EQ(units[3], 0);
    EXPECT_EQ(Orrery::Utf8ToUtf16Bytes(units, 7, "abc"), 0);
    EXPECT_EQ(Orrery::Utf8ToUtf16(units, 4, nullptr), 0);
    EXPECT_EQ(Orrery::Utf8ToUtf16(nullptr, 0, nullptr), 0);
    EXPECT_EQ(Orrery::Utf16ToUtf8(nullptr, 0, nullptr), 0);
    char small[2];
    EXPECT_EQ(Orrery::Utf16ToUtf8(small, 2, e_acute), 0);
    // Malformed input is converted, not refused.
    const char16_t lone[] = {0xD800, 'a', 0};
    EXPECT_GT(Orrery::Utf16ToUtf8(nullptr, 0, lone), 0);
    // The literal is split because the letter a would otherwise be read as one more hex digit of
    // the escape.
    EXPECT_GT(Orrery::Utf8ToUtf16(nullptr, 0, "\xff\xfe" "a"), 0);
}

TEST(GeometryColorText, UtfConversionsMatchPythonCodecs) {
    const std::vector<std::string> texts = {"plain", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                            "emoji \xf0\x9f\x98\x80!", ""};
    std::string input;
    for (const std::string& t : texts) input += test_support::to_hex(t.data(), t.size()) + "\n";
    test_support::run_options o;
    o.input = input;
    // Python appends the NUL itself, so its output has the terminator that the C++ count includes.
    // An empty text goes out as an empty line and comes back as 0000.
    const auto py = test_support::run_python(
        "import sys\n"
        "for line in sys.stdin:\n"
        "    print((bytes.fromhex(line.strip()).decode('utf-8') + '\\0').encode('utf-16-le').hex())\n",
        {}, o);
    ASSERT_EQ(py.status, 0);
    std::istringstream lines(py.out);
    for (const std::string& t : texts) {
        std::string expected;
        std::getline(lines, expected);
        // The first call measures, the second fills a buffer of just that size. The emoji text
        // needs 10 units: 6 before the emoji, a surrogate pair, the exclamation mark and the
        // terminator.
        const int32_t need = Orrery::Utf8ToUtf16(nullptr, 0, t.c_str());
        std::vector<char16_t> units(static_cast<size_t>(need));
        ASSERT_EQ(Orrery::Utf8ToUtf16(units.data(), need, t.c_str()), need);
        EXPECT_EQ(test_support::to_hex(units.data(), units.size() * 2), expected) << t;
        // And back.
        const int32_t bytes = Orrery::Utf16ToUtf8(nullptr, 0, units.data());
        std::vector<char> back(static_cast<size_t>(bytes));
        ASSERT_EQ(Orrery::Utf16ToUtf8(back.data(), bytes, units.data()), bytes);
        EXPECT_EQ(std::string(back.data()), t);
    }
}

}  // namespace
