// The binary form: the bytes we write, what we read, and what we refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <typeinfo>

#include "tests/as/vantor/server/plist/plist_test_support.h"

namespace plist_test {
namespace {

// Bytes of the object area of a one-object list (after the header).
std::string objectBytes(const boost::any& value) {
    // The last eight bytes of the list hold the position of the offset table, highest byte first.
    // Objects lie between the 8-byte header and that table: for the value 255 the table is at 10,
    // so 2 bytes are returned. For a container the result covers the contained objects too.
    const std::string list = toBinary(value);
    size_t tablePos = 0;
    for (size_t i = list.size() - 8; i < list.size(); ++i) tablePos = tablePos << 8 | static_cast<unsigned char>(list[i]);
    return list.substr(8, tablePos - 8);
}

struct WriteCase {
    const char* name;
    boost::any value;
    std::string bytes;
};

TEST(PlistBinaryWrite, ScalarEncodings) {
    // The low four bits of an integer or real marker give the width as a power of two, so 0x12
    // means 4 bytes. Forms of 1, 2 and 4 bytes are unsigned, which is why -1 takes eight. Only
    // positive zero uses the short real; -0.0 needs the long one to keep its sign. Counts up to 14
    // sit in the marker, while 15 there means that an integer object with the count follows. Text
    // outside ASCII is counted in UTF-16 units, so the emoji counts as 2.
    const WriteCase cases[] = {
        {"255", 255LL, bytes({0x10, 0xFF})},
        {"256", 256LL, bytes({0x11, 0x01, 0x00})},
        {"70000", 70000LL, bytes({0x12, 0x00, 0x01, 0x11, 0x70})},
        {"-1", -1LL, bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"int 5", 5, bytes({0x10, 0x05})},
        {"short -2", short{-2}, bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
        {"long 2^32", 4294967296L, bytes({0x13, 0, 0, 0, 1, 0, 0, 0, 0})},
        // Unsigned: the shortest form while it fits 63 bits, then the 16-byte form.
        {"unsigned 200", 200ULL, bytes({0x10, 0xC8})},
        {"unsigned 2^63 - 1", 9223372036854775807ULL, bytes({0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"unsigned 2^63", 9223372036854775808ULL,
         bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"unsigned 2^64 - 1", 18446744073709551615ULL,
         bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"0.0", 0.0, bytes({0x22, 0, 0, 0, 0})},
        {"-0.0", -0.0, bytes({0x23, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"1.0", 1.0, bytes({0x23, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {"float 1.5", 1.5f, bytes({0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0})},
        {"true", true, bytes({0x09})},
        {"false", false, bytes({0x08})},
        {"14 chars", std::string(14, 'x'), "\x5E" + std::string(14, 'x')},
        {"15 chars", std::string(15, 'x'), bytes({0x5F, 0x10, 0x0F}) + std::string(15, 'x')},
        // No zero unit after the text: peers read the count as the whole string.
        {"e acute", std::string("\xC3\xA9"), bytes({0x61, 0x00, 0xE9})},
        {"emoji", std::string("\xF0\x9F\x98\x80"), bytes({0x62, 0xD8, 0x3D, 0xDE, 0x00})},
        {"inner zero", std::string("\xC3\xA9\0a", 4), bytes({0x63, 0x00, 0xE9, 0x00, 0x00, 0x00, 0x61})},
        // An invalid UTF-8 byte is left out; the count matches the units written.
        {"bad utf8", std::string("\xC3\xA9\xFFz"), bytes({0x62, 0x00, 0xE9, 0x00, 0x7A})},
        {"encoded surrogate", std::string("\xC3\xA9\xED\xA0\x80"), bytes({0x61, 0x00, 0xE9})},
        {"overlong slash", std::string("\xC3\xA9\xC0\xAF"), bytes({0x61, 0x00, 0xE9})},
        {"data 3", Plist::Data{'a', 'b', 'c'}, bytes({0x43, 'a', 'b', 'c'})},
        {"data 15", Plist::Data(15, 'z'), bytes({0x4F, 0x10, 0x0F}) + std::string(15, 'z')},
        {"date 2001", [] { Plist::Date d; d.setSeconds(978307200); return boost::any(d); }(),
         bytes({0x33, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    // The case name is printed on failure, since the bytes alone do not tell which value was
    // written.
    for (const auto& c : cases) EXPECT_EQ(objectBytes(c.value), c.bytes) << c.name;
}

TEST(PlistBinaryWrite, LongStringsAreNotCut) {
    // Each turn adds two UTF-8 bytes that become one UTF-16 unit, so 600 input bytes give a count
    // of 300.
    std::string text;
    for (int i = 0; i < 300; ++i) text += "\xC3\xA9";
    const std::string bytes = objectBytes(text);
    // 300 is 0x012C and no longer fits one byte, so the count is a two-byte integer, marker 0x11.
    EXPECT_EQ(bytes.substr(0, 4), plist_test::bytes({0x6F, 0x11, 0x01, 0x2C}));  // 300 units
    // Four bytes of marker and count, then two bytes for each of the 300 units.
    EXPECT_EQ(bytes.size(), 4u + 600u);
    EXPECT_EQ(boost::any_cast<std::string>(read(toBinary(text))), text);
}

TEST(PlistBinaryWrite, ReferenceWidthFollowsObjectCount) {
    // With 256 objects the highest index is 255 and fits one byte; the 257th object has index 256
    // and forces two.
    for (const auto& [elements, width] : {std::pair{255, 1}, std::pair{256, 2}}) {
        // The array itself plus its elements: 256 and 257 objects.
        const Plist::Array array(elements, boost::any(true));
        const std::string list = toBinary(array);
        // The trailer is 32 bytes long and keeps the reference width in byte 7, which is 32 - 7 =
        // 25 bytes from the end.
        EXPECT_EQ(static_cast<int>(list[list.size() - 25]), width) << elements;
        EXPECT_EQ(boost::any_cast<const Plist::Array&>(read(list)).size(), static_cast<size_t>(elements));
    }
}

TEST(PlistBinaryWrite, DictionaryLayout) {
    Plist::Dictionary dict;
    // Keys go in from "o" down to "a", so the order checked below must come from sorting. Fifteen
    // entries are the first count that no longer fits the marker.
    for (int i = 0; i < 15; ++i) dict[std::string(1, static_cast<char>('o' - i))] = static_cast<long long>(i);
    const std::string bytes = objectBytes(dict);
    // 3 bytes of marker and count and 30 one-byte references; the loop below must not index past
    // them.
    ASSERT_GE(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(0, 3), plist_test::bytes({0xDF, 0x10, 0x0F}));
    // Keys are objects 1..15 in key order, values 16..30.
    for (int k = 0; k < 30; ++k) EXPECT_EQ(static_cast<unsigned char>(bytes[3 + k]), k + 1);
    // The literal is split because a hex escape takes every hex digit after it, and "a" would be
    // read as one.
    EXPECT_EQ(bytes.substr(33, 2), "\x51" "a");  // the smallest key comes first
}

TEST(PlistBinaryWrite, UnwritableTypesAreRefusedAtAnyDepth) {
    // The unsigned int sits in a dictionary inside an array, so the refusal has to come up through
    // two levels.
    Plist::Array nested{boost::any(1LL), boost::any(Plist::Dictionary{{"x", boost::any(7u)}})};
    for (const boost::any& value : {boost::any(7u), boost::any(), boost::any(nested)}) {
        try {
            toBinary(value);
            // Reached only if the write did not throw.
            ADD_FAILURE() << "written";
        } catch (const Plist::Error& e) {
            EXPECT_EQ(e.code(), Plist::kCantSerialize);
            // Only the start of the message is compared; the type name after it may differ between
            // compilers.
            EXPECT_EQ(std::string(e.what()).rfind("Plist Error: Can't serialize type ", 0), 0u) << e.what();
        }
    }
}

TEST(PlistBinaryRead, PublishedForms) {
    // Integers of 2 and 4 bytes are read as unsigned: FF FF is 65535, not -1.
    EXPECT_EQ(boost::any_cast<long long>(read(binaryList({bytes({0x11, 0xFF, 0xFF})}))), 65535);
    EXPECT_EQ(boost::any_cast<long long>(read(binaryList({bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF})}))),
              4294967295LL);
    // A four-byte real is read too and widened to double, although the writer uses that form only
    // for 0.0.
    EXPECT_EQ(boost::any_cast<double>(read(binaryList({bytes({0x22, 0x3F, 0xC0, 0, 0})}))), 1.5);
    // A zero unit is a zero byte of the string.
    EXPECT_EQ(boost::any_cast<std::string>(read(binaryList({bytes({0x62, 0x00, 0xE9, 0x00, 0x00})}))),
              std::string("\xC3\xA9\0", 3));
    // Date: Apple time 0 is 2001-01-01.
    EXPECT_EQ(boost::any_cast<Plist::Date>(read(binaryList({bytes({0x33, 0, 0, 0, 0, 0, 0, 0, 0})}))).seconds(),
              978307200);
    // A count held in an integer object of any width.
    EXPECT_EQ(boost::any_cast<std::string>(read(binaryList({bytes({0x5F, 0x11, 0x00, 0x02}) + "ab"}))), "ab");
}

std::string withTop(std::string list, uint64_t top) {
    // The top object index fills bytes 16 to 23 of the 32-byte trailer. Its lowest byte is
    // therefore 9 from the end of the list, and the loop goes from there toward the front.
    for (int i = 0; i < 8; ++i) list[list.size() - 9 - i] = static_cast<char>(top >> (8 * i));
    return list;
}

TEST(PlistBinaryRead, ReadingStartsAtTheTrailersTopObject) {
    // Object 0 is the integer 7 and object 1 an array holding it, so the result shows where
    // reading began.
    const std::string list = binaryList({bytes({0x10, 0x07}), bytes({0xA1, 0})});
    EXPECT_EQ(canonical(read(withTop(list, 1))), "[i7;]");
    EXPECT_EQ(canonical(read(withTop(list, 0))), "i7;");
    // Two objects make index 2 the first bad one. 2^32 would turn into the valid index 0 if it
    // were cut to 32 bits, and the last value has all bits set.
    for (const uint64_t top : {uint64_t{2}, uint64_t{1} << 32, ~uint64_t{0}})
        EXPECT_EQ(readCode(withTop(list, top)), Plist::kBadObjectRef) << top;
}

// Integers of 16 and more bytes are two's complement, as every writer of
// 2^63 .. 2^64 - 1 sends them; what fits no 64-bit type is refused.
TEST(PlistBinaryRead, WideIntegers) {
    // Marker 0x14 announces 2^4 = 16 bytes; each case gives the upper and the lower eight
    // separately.
    auto wide = [](std::initializer_list<int> high, std::initializer_list<int> low) {
        std::string object = bytes({0x14}) + bytes(high) + bytes(low);
        return binaryList({object});
    };
    const std::string zeros8 = std::string(8, '\0'), ones8 = std::string(8, '\xFF');
    // A value fits when its upper bytes are all zero, or when they are all 0xFF and the top bit of
    // the lower eight is set. So -2^63 is read, but -2^63 - 1, with lower bytes starting 0x7F, is
    // refused. The string count 2^64 + 1 would pass as 1 if the upper half were dropped.
    struct {
        const char* name;
        std::string list;
        std::string canonical;  // empty: refused with kIntegerRange
    } const cases[] = {
        {"2^63", wide({0, 0, 0, 0, 0, 0, 0, 0}, {0x80, 0, 0, 0, 0, 0, 0, 0}), "i9223372036854775808;"},
        {"2^64 - 1", wide({0, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         "i18446744073709551615;"},
        {"5", wide({0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 5}), "i5;"},
        {"-2", wide({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}),
         "i-2;"},
        {"-2^63", wide({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x80, 0, 0, 0, 0, 0, 0, 0}),
         "i-9223372036854775808;"},
        {"32 bytes, 7", binaryList({bytes({0x15}) + std::string(31, '\0') + "\x07"}), "i7;"},
        {"2^64", wide({0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0}), ""},
        {"2^64 + 2^64 - 2", wide({0, 0, 0, 0, 0, 0, 0, 1}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), ""},
        {"-2^63 - 1", wide({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         ""},
        {"-2^64", wide({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 0, 0, 0, 0}), ""},
        {"2^127", wide({0x80, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}), ""},
        {"32 bytes, 2^200", binaryList({bytes({0x15, 0, 0, 0, 0, 0, 0, 1}) + std::string(25, '\0')}), ""},
        {"string count 2^64 + 1", binaryList({bytes({0x5F, 0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}) + "a"}),
         ""},
    };
    for (const auto& c : cases) {
        if (c.canonical.empty()) {
            EXPECT_EQ(readCode(c.list), Plist::kIntegerRange) << c.name;
        } else {
            EXPECT_EQ(readCode(c.list), Plist::kOk) << c.name;
            EXPECT_EQ(canonical(read(c.list)), c.canonical) << c.name;
        }
    }
    // Held as long long when it fits, as unsigned long long above.
    EXPECT_EQ(read(cases[2].list).type(), typeid(long long));
    // These two checks go by position: index 2 is the value 5 and index 0 is 2^63. A case added in
    // front of them would shift both.
    EXPECT_EQ(read(cases[0].list).type(), typeid(unsigned long long));
}

TEST(PlistBinaryRead, DatesRoundDownToWholeSeconds) {
    auto dateList = [](double apple) {
        uint64_t bits;
        // Copies the bit pattern of the double unchanged, so that it can be written out byte by
        // byte.
        std::memcpy(&bits, &apple, sizeof bits);
        std::string object = "\x33";
        // The highest byte goes first, as the format stores its numbers, whatever the byte order
        // of the machine.
        for (int i = 7; i >= 0; --i) object += static_cast<char>(bits >> (8 * i));
        return binaryList({object});
    };
    // Rounding is toward the past, also below zero: -978307200.5 is Unix time -0.5 and becomes -1,
    // while -978307199.5 is 0.5 and becomes 0. Cutting the fraction toward zero would turn the
    // first into 0 as well.
    const struct {
        double apple;
        int64_t seconds;
    } cases[] = {
        {0.0, 978307200},       {0.999, 978307200},        {-0.001, 978307199},
        {-978307200.5, -1},     {-978307199.5, 0},         {-978307201.0, -1},
        {1.5e9 + 0.75, 2478307200}, {-1e10 - 0.25, -9021692801},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boost::any_cast<Plist::Date>(read(dateList(c.apple))).seconds(), c.seconds) << c.apple;
}

TEST(PlistBinaryRead, WidthsBetweenOneAndEightAreRead) {
    // Offset width 3 and reference width 3 are legal (our writer uses 3 above 65536 objects).
    const std::string list = binaryList({bytes({0xA2, 0, 0, 1, 0, 0, 2}), bytes({0x09}), bytes({0x10, 0x05})}, 3, 3);
    // The value is kept in a variable because the array below is a reference into it.
    const boost::any value = read(list);
    const auto& array = boost::any_cast<const Plist::Array&>(value);
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(boost::any_cast<bool>(array[0]), true);
    EXPECT_EQ(boost::any_cast<long long>(array[1]), 5);
}

TEST(PlistBinaryRead, SharedObjectsAreReadAtEachReference) {
    // A dictionary whose two values are the same array object.
    const std::string list = binaryList({bytes({0xD2, 1, 2, 3, 3}), bytes({0x51, 'a'}), bytes({0x51, 'b'}),
                                         bytes({0xA1, 4}), bytes({0x10, 0x2A})});
    // The array appears under both keys. Meeting an object a second time is not a cycle unless it
    // is still being read.
    EXPECT_EQ(canonical(read(list)), "{s61;[i42;]s62;[i42;]}");
}

// Overwrites bytes of the 32-byte trailer, with the field given as an offset into it: 6 is the
// offset width, 7 the reference width and 24 the position of the offset table.
std::string trailerPatched(std::string list, size_t field, std::initializer_list<int> value) {
    size_t at = list.size() - 32 + field;
    for (const int v : value) list[at++] = static_cast<char>(v);
    return list;
}

// A chain of n one-element arrays, each referencing the next, ending in true.
std::string arrayChain(int n) {
    std::vector<std::string> objects;
    // Array i refers to object i + 1, split into two bytes because a chain can pass 255 objects.
    // The last array points at the true appended below, so n = 3 gives four objects.
    for (int i = 0; i < n; ++i) objects.push_back(bytes({0xA1, (i + 1) >> 8, (i + 1) & 0xFF}));
    objects.push_back(bytes({0x09}));
    return binaryList(objects, 2, 2);
}

// n levels of two-element arrays that both reference the next level.
std::string sharedExpansion(int n) {
    std::vector<std::string> objects;
    // Naming the next level twice doubles the count at each step: 40 levels reach the final data
    // object 2^40 times from a list of only 41 objects.
    for (int i = 0; i < n; ++i) objects.push_back(bytes({0xA2, i + 1, i + 1}));
    objects.push_back(bytes({0x4A}) + std::string(10, 'x'));
    return binaryList(objects, 2, 1);
}

// A root holding a shared object S (two levels of arrays and true) both
// directly and at the end of a chain of `chain` arrays: S's tree then reaches
// depth chain + 3.
std::string sharedAtDepth(int chain) {
    auto ref2 = [](int index) { return bytes({index >> 8, index & 0xFF}); };
    // Object 0 is the root, objects 1 and 2 are the two arrays of S, object 3 is the true, and the
    // chain starts at object 4.
    std::vector<std::string> objects = {bytes({0xA2}) + ref2(1) + ref2(4), bytes({0xA1}) + ref2(2),
                                        bytes({0xA1}) + ref2(3), bytes({0x09})};
    // Each link refers to the next and the last one back to S. With a chain of 2, object 4 refers
    // to 5 and object 5 to 1. S is thus also met near the root, so checking its depth only at the
    // first meeting would not be enough.
    for (int i = 0; i < chain; ++i) objects.push_back(bytes({0xA1}) + ref2(i + 1 < chain ? 5 + i : 1));
    return binaryList(objects, 2, 2);
}

// 255 references to an array of 255 references to an array of 255 references
// to true: 16.6 million objects from a list of 800 bytes.
std::string wideExpansion() {
    std::vector<std::string> objects;
    // Each level refers only to the object after it, so no cycle check can stop this list; only
    // the budget on expanded objects does.
    for (int level = 0; level < 3; ++level)
        objects.push_back(bytes({0xAF, 0x10, 0xFF}) + std::string(255, static_cast<char>(level + 1)));
    objects.push_back(bytes({0x09}));
    return binaryList(objects, 2, 1);
}

struct BadCase {
    const char* name;
    std::string data;
    int code;
    const char* message;  // exact text, or null
};

TEST(PlistBinaryRead, MalformedListsAreRefused) {
    // A dictionary with one entry, in objects of 3, 2 and 2 bytes. They lie at 8, 11 and 13, the
    // table at 15 and the trailer at 18, which is why a table position of 20 falls inside the
    // trailer.
    const std::string valid = binaryList({bytes({0xD1, 1, 2}), bytes({0x51, 'a'}), bytes({0x10, 1})});
    // Ten bytes that claim 2^62 bytes of data. The count has to be compared with what is present
    // before any memory is taken for it.
    const std::string bomb = bytes({0x4F, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0});
    // Most cases damage one thing in an otherwise readable list, so the expected code points to a
    // single check. The order of checks matters in some: "object index past the table" must be
    // found before the index is used, and a count past the object area before its elements are
    // read.
    const BadCase cases[] = {
        {"header only", "bplist00", Plist::kTruncated, nullptr},
        {"39 bytes", "bplist00" + std::string(31, '\0'), Plist::kTruncated, nullptr},
        {"table at 0", trailerPatched(valid, 24, {0, 0, 0, 0, 0, 0, 0, 0}), Plist::kBadTrailer, nullptr},
        {"table at 7", trailerPatched(valid, 24, {0, 0, 0, 0, 0, 0, 0, 7}), Plist::kBadTrailer, nullptr},
        {"table in trailer", trailerPatched(valid, 24, {0, 0, 0, 0, 0, 0, 0, 20}), Plist::kBadTrailer, nullptr},
        {"table far away", trailerPatched(valid, 24, {0x80, 0, 0, 0, 0, 0, 0, 0}), Plist::kBadTrailer, nullptr},
        {"offset width 0", trailerPatched(valid, 6, {0}), Plist::kBadWidth, nullptr},
        {"offset width 9", trailerPatched(valid, 6, {9}), Plist::kBadWidth, nullptr},
        {"offset width 255", trailerPatched(valid, 6, {255}), Plist::kBadWidth, nullptr},
        {"ref width 0", trailerPatched(valid, 7, {0}), Plist::kBadWidth, nullptr},
        {"ref width 16", trailerPatched(valid, 7, {16}), Plist::kBadWidth, nullptr},
        {"offset table 5 bytes, width 2", trailerPatched(binaryList({bytes({0x09}), bytes({0x08}), bytes({0x08}),
                                                                    bytes({0x08}), bytes({0x08})}), 6, {2}),
         Plist::kOutOfBounds, "Out of bounds getRange"},
        {"offset into the table", [&] { std::string l = valid; l[l.size() - 32 - 3] = 18; return l; }(),
         Plist::kBadObjectRef, nullptr},
        {"object index past the table", binaryList({bytes({0xA1, 5}), bytes({0x09})}), Plist::kBadObjectRef,
         nullptr},
        {"self reference", binaryList({bytes({0xA1, 0})}), Plist::kCycle, nullptr},
        {"cycle through a dictionary",
         binaryList({bytes({0xA1, 1}), bytes({0xD1, 2, 0}), bytes({0x51, 'k'})}), Plist::kCycle, nullptr},
        {"too deep", arrayChain(Plist::kMaxDepth + 5), Plist::kTooDeep, nullptr},
        {"shared expansion to 2^40", sharedExpansion(40), Plist::kTooLarge, nullptr},
        {"255 x 255 x 255 references", wideExpansion(), Plist::kTooLarge, nullptr},
        {"too deep through a shared object", sharedAtDepth(Plist::kMaxDepth - 2), Plist::kTooDeep, nullptr},
        {"data count 2^62", binaryList({bomb}), Plist::kOutOfBounds, "Out of bounds getRange"},
        {"array count 2^31", binaryList({bytes({0xAF, 0x12, 0x7F, 0xFF, 0xFF, 0xFF, 0})}), Plist::kOutOfBounds,
         nullptr},
        {"dict count past the area", binaryList({bytes({0xD3, 1, 1, 1, 1, 1})}),
         Plist::kOutOfBounds, nullptr},
        {"utf16 count past the area", binaryList({bytes({0x6F, 0x11, 0x7F, 0xFF, 0, 0x41})}), Plist::kOutOfBounds,
         nullptr},
        {"count integer of 32768 bytes", binaryList({bytes({0x5F, 0x1F, 0, 0})}), Plist::kOutOfBounds, nullptr},
        {"count marker past the area", binaryList({bytes({0x5F})}), Plist::kOutOfBounds, nullptr},
        {"data 20 with fewer bytes", binaryList({bytes({0x4F, 0x10, 20, 1, 2, 3})}), Plist::kOutOfBounds,
         "Out of bounds getRange"},
        {"integer past the area", binaryList({bytes({0x13, 1, 2})}), Plist::kOutOfBounds, nullptr},
        {"lone high surrogate", binaryList({bytes({0x62, 0xD8, 0x00, 0x00, 0x41})}), Plist::kBadUtf16,
         "Conversion failed"},
        {"lone low surrogate", binaryList({bytes({0x61, 0xDC, 0x00})}), Plist::kBadUtf16, nullptr},
        {"high surrogate at the end", binaryList({bytes({0x62, 0x00, 0x41, 0xD8, 0x3D})}), Plist::kBadUtf16,
         nullptr},
        {"null byte", binaryList({bytes({0x00})}), Plist::kBadMarker,
         "Plist: null byte encountered, unsure how to parse"},
        {"fill byte", binaryList({bytes({0x0F})}), Plist::kBadMarker,
         "Plist: fill byte encountered, unsure how to parse"},
        {"marker 05", binaryList({bytes({0x05})}), Plist::kBadMarker, "Plist: unknown header \x05"},
        {"uid", binaryList({bytes({0x80, 1})}), Plist::kUnsupported, "This type is not supported"},
        {"set", binaryList({bytes({0xC0})}), Plist::kUnsupported, "This type is not supported"},
        {"ascii string with 0x80", binaryList({bytes({0x53, 'a', 0x80, 'b'})}), Plist::kBadAscii, nullptr},
        {"ascii key with 0xE9", binaryList({bytes({0xD1, 1, 2}), bytes({0x51, 0xE9}), bytes({0x09})}),
         Plist::kBadAscii, nullptr},
        {"marker 70", binaryList({bytes({0x70})}), Plist::kUnsupported, "This type is not supported"},
        {"real of 2 bytes", binaryList({bytes({0x21, 0x3C, 0x00})}), Plist::kUnsupported, nullptr},
        {"key is an integer", binaryList({bytes({0xD1, 1, 1}), bytes({0x10, 1})}), Plist::kBadKey,
         "Error parsing dictionary.  Key can't be parsed as a string"},
        {"date NaN", binaryList({bytes({0x33, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0})}), Plist::kBadDate, nullptr},
        {"date 1e300", binaryList({bytes({0x33, 0x7E, 0x37, 0xE4, 0x3C, 0x88, 0, 0x75, 0x9C})}), Plist::kBadDate,
         nullptr},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_EQ(readCode(c.data, &message), c.code) << c.name << ": " << message;
        // Where no text is given, only the error code is fixed and the wording may change.
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message) << c.name;
        }
    }
    // The unpatched list reads well, so the trailer cases above fail because of their patch and
    // not because of the list itself.
    EXPECT_EQ(readCode(valid), Plist::kOk);
}

// Shared values are budgeted on what they expand to: lists that share large
// values read, up to 64 MiB of string and data bytes and a million objects.
TEST(PlistBinaryRead, SharedValuesWithinTheBudgetAreRead) {
    // Object 0 is an array whose references all name object 1, a single data value. The list stays
    // little larger than that value, while the result grows with the number of references.
    auto sharedData = [](int references, size_t size) {
        std::string array = bytes({0xAF, 0x11, references >> 8, references & 0xFF});
        for (int i = 0; i < references; ++i) array += bytes({0, 1});
        // Marker 0x12 gives the data length in four bytes, highest first; 1 << 20 does not fit in
        // two.
        std::string data = bytes({0x4F, 0x12, static_cast<int>(size >> 24), static_cast<int>(size >> 16 & 0xFF),
                                  static_cast<int>(size >> 8 & 0xFF), static_cast<int>(size & 0xFF)});
        data.append(size, '\x01');
        // Offsets are four bytes wide because the table lies behind a megabyte of data; a
        // reference needs only two.
        return binaryList({array, data}, 4, 2);
    };
    // Each reference counts the full 1 MiB again, so 63 of them stay under the 64 MiB limit and 65
    // exceed it, although the list stores the data once.
    const boost::any shared = read(sharedData(63, 1 << 20));  // 63 MiB
    EXPECT_EQ(boost::any_cast<const Plist::Array&>(shared).size(), 63u);
    EXPECT_EQ(readCode(sharedData(65, 1 << 20)), Plist::kTooLarge);  // 65 MiB

    // The same layout with a one-byte value, so the number of objects reaches its limit long
    // before the number of bytes does.
    auto sharedTrue = [](int references) {
        std::string array = bytes({0xAF, 0x12, references >> 24, references >> 16 & 0xFF, references >> 8 & 0xFF,
                                   references & 0xFF});
        for (int i = 0; i < references; ++i) array += '\x01';
        return binaryList({array, bytes({0x09})}, 4, 1);
    };
    // 999,000 values and the array make 999,001 objects, within the million.
    EXPECT_EQ(readCode(sharedTrue(999'000)), Plist::kOk);
    EXPECT_EQ(readCode(sharedTrue(1'000'000)), Plist::kTooLarge);  // and the array itself
}

TEST(PlistBinaryRead, DeepButAllowedNestingIsRead) {
    // The root is at depth 0, so the true at the end of this chain stands exactly at kMaxDepth,
    // the deepest place allowed.
    EXPECT_EQ(readCode(arrayChain(Plist::kMaxDepth)), Plist::kOk);
    // The deepest object is at kMaxDepth - 3 + 3, again exactly the limit. One more link is the
    // refused case in the table of malformed lists.
    EXPECT_EQ(readCode(sharedAtDepth(Plist::kMaxDepth - 3)), Plist::kOk);
}

TEST(PlistBinaryRead, OtherVersionsGoToTheXmlReader) {
    std::string message;
    // Only the exact header "bplist00" selects the binary reader. The rest of this list is well
    // formed, so the changed version digit alone sends it to the XML reader, which cannot parse
    // it.
    EXPECT_EQ(readCode(binaryList({bytes({0x09})}).replace(0, 8, "bplist01"), &message), Plist::kXmlParse);
    EXPECT_EQ(message.rfind("Plist: XML parsed with error ", 0), 0u) << message;
}

}  // namespace
}  // namespace plist_test
