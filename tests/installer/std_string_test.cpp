/*
 * Pins down edge cases of the installer's UTF-16 string class, of the UTF-8 conversions beside it
 * and of the system version query. The string tests feed out-of-range indexes, null pointers and
 * growing replacements to local values, so no test depends on another. Two conversion styles are
 * kept apart: FromUtf8 substitutes for broken bytes, while ChA2W and ChW2A answer false and leave
 * the output as it was.
 */
#include "installer/std_string.h"
#include "installer/system_version.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <unistd.h>

TEST(StdString, SubstringsClampTheirArguments) {
    const CStdString abc(u"abc");
    // A count of -1 means "to the end"; start 5 lies behind the three units, so nothing is left.
    EXPECT_TRUE(abc.Mid(5, -1).IsEmpty());
    EXPECT_EQ(abc.Mid(1, -1), u"bc");
    EXPECT_EQ(abc.Mid(1, 10), u"bc");
    // A negative start is pulled up to 0 without shortening the count: Mid(-4, 1) still gives one
    // unit.
    EXPECT_EQ(abc.Mid(-4, 1), u"a");
    EXPECT_EQ(abc.Right(10), u"abc");
    EXPECT_EQ(abc.Right(2), u"bc");
    EXPECT_TRUE(abc.Left(-3).IsEmpty());
    EXPECT_EQ(abc.Left(2), u"ab");
    EXPECT_EQ(abc.CharAt(3), 0);
    EXPECT_EQ(abc.CharAt(-1), 0);
}

TEST(StdString, FindAnswersMinusOneOutsideTheText) {
    const CStdString text(u"a.b.c");
    EXPECT_EQ(text.FindChar(u'.', 0), 1);
    EXPECT_EQ(text.FindChar(u'.', 2), 3);
    EXPECT_EQ(text.FindChar(u'.', 5), -1);
    // Unlike Mid, a negative start is refused, not clamped; clamping would have found the dot at
    // 1.
    EXPECT_EQ(text.FindChar(u'.', -1), -1);
    EXPECT_EQ(text.Find(u"b.c", 0), 2);
    EXPECT_EQ(text.Find(u"b.c", 3), -1);
    EXPECT_EQ(text.FindLastChar(u'.'), 3);
    EXPECT_EQ(text.FindLastChar(u'x'), -1);
}

TEST(StdString, ReplaceSearchesOnBehindTheInsertedText) {
    CStdString text(u"aaaa");
    // Resuming on the inserted text would match the new "aa" again and end with "a" and a count of
    // 3.
    EXPECT_EQ(text.Replace(u"aa", u"a"), 2);
    EXPECT_EQ(text, u"aa");
    CStdString grow(u"$bin$x$bin$");
    // The replacement holds the pattern twice, so a search that reread it would not come to an
    // end.
    EXPECT_EQ(grow.Replace(u"$bin$", u"$bin$$bin$"), 2);
    EXPECT_EQ(grow, u"$bin$$bin$x$bin$$bin$");
    EXPECT_EQ(grow.Replace(u"", u"x"), 0);
}

TEST(StdString, TrimsWhiteSpaceAndQuotes) {
    CStdString text(u" \t\"\"/opt/kestrel meet\" \n");
    // White space goes first because it hides the quotes at both ends. A whole run of quotes is
    // removed, the blank inside the path stays.
    text.TrimLeft().TrimRight().TrimQuotesLeft().TrimQuotesRight();
    EXPECT_EQ(text, u"/opt/kestrel meet");
}

TEST(StdString, LongTextsSurviveAppendAndShrink) {
    CStdString text(std::u16string(126, u'x'));
    text.Append(u"y");
    EXPECT_EQ(text.Length(), 127);
    EXPECT_EQ(text.CharAt(126), u'y');
    text.Assign(u"0123456789");
    EXPECT_EQ(text.Length(), 10);
    text.Truncate(4);
    EXPECT_EQ(text, u"0123");
    // Truncating to more than the length changes nothing; the text is not padded to 10.
    text.Truncate(10);
    EXPECT_EQ(text, u"0123");
    CStdString counted(u"abcdef", 3);
    EXPECT_EQ(counted, u"abc");
    // The cast selects the pointer constructor, which takes null as an empty text.
    CStdString null_text(static_cast<const char16_t*>(nullptr));
    EXPECT_TRUE(null_text.IsEmpty());
}

TEST(StdString, Utf8RoundTripsAndReplacesBrokenInput) {
    EXPECT_EQ(FromUtf8("K\xC3\xA4stchen \xF0\x9F\x98\x80"), u"K\u00e4stchen \U0001F600");
    EXPECT_EQ(ToUtf8(u"K\u00e4stchen \U0001F600"), "K\xC3\xA4stchen \xF0\x9F\x98\x80");
    EXPECT_EQ(FromUtf8("a\xFF"), u"a\uFFFD");
}

namespace {

TEST(StdString, ModuleFolderIsTheRunningProgramsFolderWithItsSeparator) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminator, so the length comes from its result.
    const std::string path(self, static_cast<std::size_t>(n));
    const std::string expected = path.substr(0, path.rfind('/') + 1);
    CStdString text(u"replaced");
    EXPECT_EQ(ToUtf8(text.AssignModuleFolder().View()), expected);
    EXPECT_EQ(text.CharAt(text.Length() - 1), u'/');
}

TEST(CodePageConversion, NarrowAndWideRoundTripAndRefuseBrokenText) {
    struct Row {
        const char* narrow;
        std::u16string wide;
    } rows[] = {{"", u""}, {"plain", u"plain"}, {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"}, {"\xf0\x9f\x99\x82", u"\U0001F642"}};
    for (const Row& row : rows) {
        // The old content proves that success overwrites the output, even with an empty text.
        std::u16string wide = u"old";
        ASSERT_TRUE(ChA2W(row.narrow, wide)) << row.narrow;
        EXPECT_EQ(wide, row.wide);
        std::string narrow = "old";
        ASSERT_TRUE(ChW2A(row.wide.c_str(), narrow));
        EXPECT_EQ(narrow, row.narrow);
    }
    std::u16string wide = u"kept";
    std::string narrow = "kept";
    EXPECT_FALSE(ChA2W(nullptr, wide));
    EXPECT_FALSE(ChW2A(nullptr, narrow));
    EXPECT_FALSE(ChA2W("bad \xc3 sequence", wide));
    EXPECT_FALSE(ChA2W("\xed\xa0\x80", wide)) << "an encoded surrogate";
    // The high surrogate 0xd800 is followed by 'b' instead of a low one, so it has no UTF-8 form.
    const char16_t lone[] = {u'a', 0xd800, u'b', 0};
    EXPECT_FALSE(ChW2A(lone, narrow));
    EXPECT_EQ(wide, u"kept");
    EXPECT_EQ(narrow, "kept");
}

TEST(SystemVersion, ThisHostIsACurrentNtSystem) {
    uint32_t platform = 0, major = 0, minor = 0;
    ASSERT_TRUE(GetOSVersion(platform, major, minor));
    EXPECT_EQ(platform, 2u);
    // Vista is version 6.0, so this bound and the two false answers below must agree.
    EXPECT_GE(major, 6u);
    EXPECT_FALSE(IsPreVistaWindows());
    EXPECT_FALSE(IsBeforeVista());
}

}  // namespace
