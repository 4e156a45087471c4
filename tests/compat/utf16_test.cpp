/*
 * Compares UTF-8 and UTF-16 conversion with Python's own codecs, so the expected values come from
 * a separate implementation instead of hand-written tables. Inputs go into a generated script as
 * hex, one answer line comes back for each input, and the tests match the two lists by index. The
 * whole-string tests and the code point readers share one table of UTF-8 inputs, whose first four
 * entries must stay the valid ones. Bounded copies and lengths, which have no Python counterpart
 * here, use small fixed cases.
 */
#include "compat/text/utf16.h"

#include "tests/support/hex.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

using test_support::from_hex;
using test_support::to_hex;

// Splits each unit by shifts, low byte first, so the result does not depend on the host's byte
// order and matches Python's utf-16-le, which writes no byte order mark. U+00E9 becomes E9 00.
std::string utf16_bytes(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::u16string from_utf16_bytes(const std::string& b) {
    std::u16string out;
    // The bound i + 1 drops an odd last byte instead of reading past the end.
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        // Both bytes pass through unsigned char because plain char may be signed: E9 would
        // otherwise widen to a negative number and fill the high byte with ones.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(b[i]) |
                                            (static_cast<unsigned char>(b[i + 1]) << 8)));
    }
    return out;
}

// Answers, line by line, Python's conversion of each hex input.
std::vector<std::string> python_lines(const std::string& expression, const std::vector<std::string>& inputs) {
    std::string script = "for h in [";
    // Hex needs no escaping inside the Python quotes, whatever bytes the input holds. An empty
    // input still adds '' to the list, so it gets its own answer line.
    for (const auto& in : inputs) script += "'" + to_hex(in.data(), in.size()) + "',";
    script += "]:\n    b = bytes.fromhex(h)\n    print((" + expression + ").hex())\n";
    const auto run = test_support::run_python(script);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. Callers therefore check the number of lines before they index into them.
    EXPECT_EQ(run.status, 0);
    std::istringstream out(run.out);
    std::vector<std::string> lines;
    // An empty line, the answer to an empty input, is kept as an empty string; skipping it would
    // shift the later answers.
    for (std::string line; std::getline(out, line);) {
        const auto bytes = from_hex(line);
        lines.emplace_back(bytes.begin(), bytes.end());
    }
    return lines;
}

// Order matters: tests take indexes 0 to 3 as valid and the rest as malformed, so new valid text
// needs the bound 4 changed too. Literals are split where a hex escape meets a letter such as e or
// b, which would otherwise be read as another hex digit. Entries are built from C strings, so a
// NUL byte would cut one short.
const std::vector<std::string> utf8_inputs = {
    "",
    "plain ascii",
    "Gr\xC3\xBC\xC3\x9F" "e, \xE6\x9D\xB1\xE4\xBA\xAC",  // "Grüße, 東京"
    "\xF0\x9F\x98\x80\xF0\x9D\x84\x9E",                    // two characters outside the BMP
    "\xE0\x80",                                            // overlong lead and a stray byte
    "\xF0\x9F\x98",                                        // sequence cut off
    "\xED\xA0\x80",                                        // an encoded surrogate
    "\xC0\xAF",                                            // overlong '/'
    "\xF4\x90\x80\x80",                                    // above U+10FFFF
    "\xFF\xFE",
    "a\x80" "b",
    "\xF0\x9F\x98\x80\xF0\x9F",
};

TEST(Utf16, Utf8ToUtf16MatchesPythonReplace) {
    // Python decides how many U+FFFD a bad sequence yields: E0 80 gives two, since 80 cannot
    // follow E0, while the cut-off F0 9F 98 gives one.
    const auto expected = python_lines("b.decode('utf-8', 'replace').encode('utf-16-le')", utf8_inputs);
    ASSERT_EQ(expected.size(), utf8_inputs.size());
    for (std::size_t i = 0; i < utf8_inputs.size(); ++i) {
        SCOPED_TRACE(i);
        compat::conversion_result r;
        const std::u16string got = compat::utf8_to_utf16(utf8_inputs[i], &r);
        // The byte string is a temporary that lives until to_hex returns, and two bytes per unit
        // make its length got.size() * 2.
        EXPECT_EQ(to_hex(utf16_bytes(got).data(), got.size() * 2), to_hex(expected[i].data(), expected[i].size()));
        EXPECT_EQ(r.ok(), i < 4);  // the first four inputs are valid
    }
}

TEST(Utf16, ValidTextRoundTrips) {
    // Only the valid entries can round-trip; a replaced byte comes back as the encoding of U+FFFD,
    // EF BF BD.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(compat::utf16_to_utf8(compat::utf8_to_utf16(utf8_inputs[i])), utf8_inputs[i]);
    }
    const std::u16string pair = u"\U0001F600";
    // Guards the premise of the next check: the literal must really be the two units D83D DE00.
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(compat::utf16_to_utf8(pair), "\xF0\x9F\x98\x80");
}

TEST(Utf16, Utf16ToUtf8MatchesPythonReplace) {
    const std::vector<std::u16string> inputs = {
        u"",
        u"ascii",
        u"\U0001F600\u00E9",
        std::u16string{0xD800, u'A'},          // high surrogate without its low half
        std::u16string{0xDC00},                // low surrogate alone
        std::u16string{u'x', 0xDBFF},          // high surrogate at the end
        std::u16string{0xDC00, 0xD800, 0xDC00}, // a stray low, then a good pair
    };
    std::vector<std::string> bytes;
    for (const auto& s : inputs) bytes.push_back(utf16_bytes(s));
    const auto expected = python_lines("b.decode('utf-16-le', 'replace').encode('utf-8')", bytes);
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        compat::conversion_result r;
        EXPECT_EQ(compat::utf16_to_utf8(inputs[i], &r), expected[i]);
        // The first three inputs are well formed; each later one holds a surrogate without its
        // partner.
        EXPECT_EQ(r.ok(), i < 3);
    }
    // Tests the helper itself on an input with a surrogate pair, so its byte order is checked
    // against utf16_bytes.
    EXPECT_EQ(from_utf16_bytes(bytes[2]), inputs[2]);
}

TEST(Utf16, BoundedCopyAlwaysTerminatesAndKeepsPairsWhole) {
    struct copy_case {
        std::u16string text;
        std::size_t capacity;
        std::u16string expected;
    };
    // Capacity counts units including the terminator: "hello" needs 6, and 5 leaves room for
    // "hell". With "ab" plus a pair, capacity 4 has one unit left for text, which would hold only
    // the high half.
    const copy_case cases[] = {
        {u"hello", 16, u"hello"},
        {u"hello", 6, u"hello"},
        {u"hello", 5, u"hell"},
        {u"hello", 1, u""},
        {u"ab\U0001F600", 4, u"ab"},  // the pair would be cut: leave it out
        {u"ab\U0001F600", 5, u"ab\U0001F600"},
    };
    for (const copy_case& c : cases) {
        char16_t buffer[17];  // one more than the largest capacity, to see overruns
        // The filler makes a missing terminator and a write beyond the capacity visible, since
        // neither leaves a '#' where one is expected.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        const std::size_t n = compat::utf16_copy(buffer, c.capacity, c.text);
        EXPECT_EQ(std::u16string(buffer, n), c.expected);
        EXPECT_EQ(buffer[n], u'\0');
        EXPECT_EQ(compat::utf16_length(buffer), n);
        EXPECT_EQ(buffer[c.capacity], u'#');  // nothing written past the capacity
    }
    // With no buffer or no room there is nowhere to put even a terminator, so the answer is 0 and
    // nothing is written.
    EXPECT_EQ(compat::utf16_copy(nullptr, 4, u"x"), 0u);
    char16_t untouched = u'#';
    EXPECT_EQ(compat::utf16_copy(&untouched, 0, u"x"), 0u);
    EXPECT_EQ(untouched, u'#');
    char16_t buffer[8];
    // The count is in UTF-16 units, 5, not in the 7 bytes of the UTF-8 source.
    EXPECT_EQ(compat::utf8_to_utf16_copy(buffer, 8, "Gr\xC3\xBC\xC3\x9F" "e"), 5u);
    EXPECT_EQ(std::u16string(buffer), u"Grüße");
}

TEST(Utf16, LengthStopsAtTheBound) {
    const char16_t unterminated[3] = {u'a', u'b', u'c'};
    // The array has no terminator, so the explicit bound is what ends the scan.
    EXPECT_EQ(compat::utf16_length(unterminated, 3), 3u);
    EXPECT_EQ(compat::utf16_length(u"abc"), 3u);
    EXPECT_EQ(compat::utf16_length(nullptr), 0u);
}

}  // namespace

namespace {

std::vector<char32_t> as_code_points(const std::string& le32) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i + 3 < le32.size(); i += 4) {
        char32_t c = 0;
        // Goes from the highest byte down: 00 F6 01 00 builds 0, 1, 0x1F6 and then 0x1F600.
        for (int k = 3; k >= 0; --k) c = (c << 8) | static_cast<unsigned char>(le32[i + k]);
        out.push_back(c);
    }
    return out;
}

TEST(CodePoints, Utf8ReaderStepsLikePythonReplace) {
    const auto expected = python_lines(
        "b''.join(ord(c).to_bytes(4, 'little') for c in b.decode('utf-8', 'replace'))", utf8_inputs);
    ASSERT_EQ(expected.size(), utf8_inputs.size());
    for (std::size_t i = 0; i < utf8_inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& text = utf8_inputs[i];
        std::vector<char32_t> got;
        std::size_t pos = 0, invalid = 0;
        char32_t c = 0;
        while (pos < text.size()) {
            const std::size_t before = pos;
            // A false answer still stores a character in c, the replacement, so it is pushed like
            // a good one and only counted apart.
            if (!compat::read_utf8_code_point(text, pos, c)) ++invalid;
            // Fatal on purpose: a call that did not advance would keep this loop running for ever.
            ASSERT_GT(pos, before);  // every call moves on
            got.push_back(c);
        }
        EXPECT_EQ(got, as_code_points(expected[i]));
        EXPECT_EQ(invalid == 0, i < 4);
        EXPECT_FALSE(compat::read_utf8_code_point(text, pos, c));  // at the end: false, pos stays
        EXPECT_EQ(pos, text.size());
    }
}

TEST(CodePoints, Utf16ReaderPairsSurrogatesAndReplacesStrayOnes) {
    // The last input is the highest pair, DBFF DFFF, which is U+10FFFF.
    const std::vector<std::u16string> inputs = {
        u"A\u00E9\U0001F600", std::u16string{0xD800, u'A'}, std::u16string{0xDC00, 0xD800, 0xDC00},
        std::u16string{u'x', 0xDBFF}, std::u16string{0xDBFF, 0xDFFF},
    };
    std::vector<std::string> bytes;
    for (const auto& s : inputs) bytes.push_back(utf16_bytes(s));
    const auto expected = python_lines(
        "b''.join(ord(c).to_bytes(4, 'little') for c in b.decode('utf-16-le', 'replace'))", bytes);
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<char32_t> got;
        std::size_t pos = 0;
        char32_t c = 0;
        while (pos < inputs[i].size()) {
            compat::read_utf16_code_point(inputs[i], pos, c);
            got.push_back(c);
        }
        EXPECT_EQ(got, as_code_points(expected[i]));
    }
}

TEST(CodePoints, WritersEncodeValidCodePointsAndReplaceTheRest) {
    // Values sit on both sides of each change in encoded length (7F/80, 7FF/800, FFFF/10000) and
    // at the edges of the surrogate range and of Unicode.
    const std::vector<char32_t> points = {0, 0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF,
                                          0x10000, 0x1F600, 0x10FFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x110000,
                                          0xFFFFFFFF};
    std::string script = "import sys\nfor c in [";
    for (char32_t c : points) script += std::to_string(static_cast<uint32_t>(c)) + ",";
    // The script tests validity before calling chr, which raises an error above 0x10FFFF;
    // surrogates would fail later, in encode.
    script += "]:\n    ok = c <= 0x10FFFF and not 0xD800 <= c <= 0xDFFF\n    ch = chr(c) if ok else '\\ufffd'\n"
              "    print(int(ok), ch.encode('utf-8').hex(), ch.encode('utf-16-le').hex())\n";
    const auto run = test_support::run_python(script);
    ASSERT_EQ(run.status, 0);
    std::istringstream lines(run.out);
    for (char32_t c : points) {
        SCOPED_TRACE(static_cast<uint32_t>(c));
        int ok = 0;
        std::string u8, u16;
        // Splitting on white space works because no field is empty: even code point 0 prints as 00
        // and 0000.
        ASSERT_TRUE(lines >> ok >> u8 >> u16);
        std::string out8;
        std::u16string out16;
        EXPECT_EQ(compat::is_valid_code_point(c), ok == 1);
        EXPECT_EQ(compat::write_utf8_code_point(out8, c), ok == 1);
        EXPECT_EQ(compat::write_utf16_code_point(out16, c), ok == 1);
        EXPECT_EQ(to_hex(out8.data(), out8.size()), u8);
        const std::string b16 = utf16_bytes(out16);
        EXPECT_EQ(to_hex(b16.data(), b16.size()), u16);
        // What a writer wrote, the reader reads back.
        std::size_t pos = 0;
        char32_t back = 0;
        // True for the refused values as well, because the writer put U+FFFD in their place and
        // that is a valid character.
        EXPECT_TRUE(compat::read_utf8_code_point(out8, pos, back));
        EXPECT_EQ(back, ok ? c : compat::replacement_character);
    }
}

}  // namespace
