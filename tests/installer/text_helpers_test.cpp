/*
 * Checks the installer's growable pointer array and its text helpers: bounded copy, comparison,
 * printf-like formatting and path joining. The array tests follow capacity and item order through
 * inserts and removals, storing addresses of local variables only. The helper tests concentrate on
 * null, oversized and mismatched input, and show which failures leave the output alone.
 */
#include "installer/std_ptr_array.h"
#include "installer/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(PtrArray, GrowsToElevenThenDoubles) {
    CStdPtrArray array;
    EXPECT_EQ(array.GetCapacity(), 0);
    int items[40];
    // Growth comes one Add early: the eleventh item would still fit in 11 slots but already takes
    // the capacity to 22. In the same way the twenty-second takes it to 44.
    const int capacityAfter[] = {11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 22};
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(array.Add(&items[i]));
        EXPECT_EQ(array.GetCapacity(), capacityAfter[i]) << i;
    }
    for (int i = 11; i < 22; ++i) ASSERT_TRUE(array.Add(&items[i]));
    EXPECT_EQ(array.GetCapacity(), 44);
    EXPECT_EQ(array.GetSize(), 22);
    // Empty gives the storage back as well as the items, so the next Add would start from capacity
    // 0.
    array.Empty();
    EXPECT_EQ(array.GetCapacity(), 0);
    EXPECT_TRUE(array.IsEmpty());
}

TEST(PtrArray, InsertRemoveAndFindKeepOrder) {
    CStdPtrArray array;
    int a = 0, b = 0, c = 0;
    // With no items only index 0 is valid; a refused insert leaves the list as it was.
    EXPECT_FALSE(array.InsertAt(1, &a));
    EXPECT_FALSE(array.InsertAt(-1, &a));
    EXPECT_TRUE(array.InsertAt(0, &c));
    EXPECT_TRUE(array.InsertAt(0, &a));
    EXPECT_TRUE(array.InsertAt(1, &b));
    EXPECT_TRUE(array.InsertAt(3, &a));  // equal to the count: appends
    EXPECT_EQ(array.GetAt(0), &a);
    EXPECT_EQ(array.GetAt(1), &b);
    EXPECT_EQ(array.GetAt(2), &c);
    EXPECT_EQ(array.Find(&c), 2);
    EXPECT_EQ(array.GetAt(4), nullptr);
    EXPECT_EQ(array.GetAt(-1), nullptr);
    // Remove takes an index and closes the gap: a, b, c, a becomes a, c, a. Three items remain, so
    // index 3 is refused below.
    EXPECT_TRUE(array.Remove(1));
    EXPECT_EQ(array.GetAt(1), &c);
    EXPECT_FALSE(array.Remove(3));
    EXPECT_EQ(array.Find(&b), -1);
}

TEST(TextHelpers, BoundedCopyNeedsRoomForTheTerminator) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_TRUE(CopyTextBounded(buffer, sizeof buffer, "abc"));
    EXPECT_STREQ(buffer, "abc");
    // Four characters need five bytes with the terminator, and the buffer has four.
    EXPECT_FALSE(CopyTextBounded(buffer, sizeof buffer, "abcd"));
    EXPECT_FALSE(CopyTextBounded(nullptr, 4, "a"));
    EXPECT_FALSE(CopyTextBounded(buffer, 4, nullptr));
    EXPECT_TRUE(TextEquals("a", "a"));
    EXPECT_FALSE(TextEquals("a", nullptr));
    // Null equals nothing, not even another null, so this cannot serve as a test for two absent
    // texts.
    EXPECT_FALSE(TextEquals(nullptr, nullptr));
}

TEST(TextHelpers, FormatFillsFieldsLikePrintf) {
    // printf of the C library is the oracle for the numeric fields.
    char expected[128];
    // 4000000000 is above the signed 32-bit maximum, so an unsigned field printed as signed would
    // show up as a negative number.
    std::snprintf(expected, sizeof expected, "Error Code: %d, %u %x %X %s %c%%", -12, 4000000000u, 0xbeefu, 0xbeefu,
                  "tail", 'Q');
    const CStdString got = FormatText(u"Error Code: %d, %u %x %X %s %c%%",
                                      {int64_t{-12}, uint64_t{4000000000u}, uint64_t{0xbeef}, uint64_t{0xbeef},
                                       std::u16string_view(u"tail"), int64_t{'Q'}});
    EXPECT_EQ(ToUtf8(got.View()), expected);
    // Fields without arguments stay; a text argument for a number field writes nothing.
    EXPECT_EQ(FormatText(u"%d and %d", {int64_t{7}}), u"7 and %d");
    // The mismatched field itself disappears, unlike a field that has no argument, which stays in
    // the text as written.
    EXPECT_EQ(FormatText(u"[%d]", {std::u16string_view(u"x")}), u"[]");
    // A text without fields ignores surplus arguments.
    EXPECT_EQ(FormatText(u"https://example.org/help", {int64_t{2}, int64_t{10}}), u"https://example.org/help");
    // Output is cut at 1,024 units.
    EXPECT_EQ(FormatText(std::u16string(2000, u'a'), {}).Length(), 1024);
}

TEST(TextHelpers, JoinPathAddsOneSeparator) {
    struct Row {
        const char16_t* folder;
        const char16_t* name;
        bool ok;
        // Either slash at the folder's end counts as a separator. A null or empty folder gives the
        // name alone, an empty name leaves "/opt/", and a null name or two empty parts fail.
        std::u16string want;
    } rows[] = {{u"/opt/km", u"bin", true, u"/opt/km/bin"},  {u"/opt/km/", u"bin", true, u"/opt/km/bin"},
                {u"C:\\km\\", u"bin", true, u"C:\\km\\bin"}, {nullptr, u"bin", true, u"bin"},
                {u"", u"bin", true, u"bin"},                  {u"/opt", u"", true, u"/opt/"},
                {u"", u"", false, u"kept"},                   {nullptr, nullptr, false, u"kept"},
                {u"/opt", nullptr, false, u"kept"}};
    for (const Row& row : rows) {
        // The preset text shows that a failed join does not touch the output.
        std::u16string out = u"kept";
        EXPECT_EQ(JoinPath(row.folder, row.name, out), row.ok);
        EXPECT_EQ(out, row.want);
    }
}
