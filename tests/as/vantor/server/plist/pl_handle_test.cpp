// The handle interface used by the request handlers, and dates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "as/vantor/server/plist/pl_handle.h"
#include "tests/as/vantor/server/plist/plist_test_support.h"

namespace plist_test {
namespace {

// A failed parse is reported but does not stop the test, and the owner returned then holds the
// null that the handle started with.
pl_owned parse(const std::string& data) {
    pl_handle handle = nullptr;
    EXPECT_EQ(pl_parse(data.data(), static_cast<int32_t>(data.size()), &handle), Plist::kOk);
    return pl_owned(handle);
}

TEST(PlHandle, KindsOfParsedAndBuiltValues) {
    EXPECT_EQ(pl_kind(nullptr), PL_NONE);
    // A plain int is not a kind of its own, though the writer accepts it: the 5 written below
    // comes back as PL_INTEGER because the reader yields another type.
    boost::any holdsInt = 5;
    EXPECT_EQ(pl_kind(&holdsInt), PL_NONE);
    boost::any empty;
    EXPECT_EQ(pl_kind(&empty), PL_NONE);
    EXPECT_EQ(pl_kind(parse(toBinary(5)).get()), PL_INTEGER);
    // The table holds raw handles without an owner, so the loop frees each one after its check.
    // The bool is built from 2 to show that the argument need not be 0 or 1.
    const std::pair<pl_handle, int> built[] = {
        {pl_new_bool(2), PL_BOOLEAN},      {pl_new_int(-3), PL_INTEGER},   {pl_new_real(0.5), PL_REAL},
        {pl_new_string("s"), PL_STRING},   {pl_new_array(), PL_ARRAY},     {pl_new_dict(), PL_DICT},
        {pl_new_data("ab", 2), PL_DATA},
    };
    for (const auto& [handle, kind] : built) {
        EXPECT_EQ(pl_kind(handle), kind);
        pl_free(handle);
    }
    EXPECT_EQ(pl_kind(parse(toBinary(Plist::Date())).get()), PL_DATE);
}

TEST(PlHandle, BuildSerialiseAndReadBack) {
    pl_owned dict(pl_new_dict());
    EXPECT_EQ(pl_dict_set(dict.get(), "name", pl_new_string("Vantor")), Plist::kOk);
    EXPECT_EQ(pl_dict_set(dict.get(), "n", pl_new_int(1)), Plist::kOk);
    EXPECT_EQ(pl_dict_set(dict.get(), "n", pl_new_int(70000)), Plist::kOk);  // replaces
    // Empty data gives no value to store. The call still succeeds, and the key "skip" is absent
    // from the canonical text below.
    EXPECT_EQ(pl_dict_set(dict.get(), "skip", pl_new_data(nullptr, 0)), Plist::kOk);
    pl_handle array = pl_new_array();
    EXPECT_EQ(pl_array_append(array, pl_new_bool(1)), Plist::kOk);
    // The null in the middle is passed over, so the array ends with three elements: the bool, 2.5
    // and the data.
    pl_handle more[] = {pl_new_real(2.5), nullptr, pl_new_data("\x01\x02", 2)};
    EXPECT_EQ(pl_array_append(array, more, 3), Plist::kOk);
    // The dictionary takes the array over here, so the test does not free it.
    EXPECT_EQ(pl_dict_set(dict.get(), "list", array), Plist::kOk);

    char* raw = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(pl_to_binary(dict.get(), &raw, &length), Plist::kOk);
    // The buffer gets its owner before the checks that follow, so it is released however the test
    // ends.
    const pl_buffer<char> binary(raw);
    const pl_owned back = parse(std::string(binary.get(), length));
    // Keys come back in sorted order, not in the order they were set: "name" was set first and
    // stands last.
    EXPECT_EQ(canonical(*back), "{s6c697374;[tr4004000000000000;d0102;]s6e;i70000;s6e616d65;s56616e746f72;}");

    EXPECT_EQ(pl_dict_get(back.get(), "missing"), nullptr);
    const pl_handle list = pl_dict_get(back.get(), "list");
    ASSERT_EQ(pl_kind(list), PL_ARRAY);
    // Index 3 is one past the last element; it gives null, not an error code.
    EXPECT_EQ(pl_array_get(list, 3), nullptr);
    uint8_t flag = 0;
    EXPECT_EQ(pl_get_bool(pl_array_get(list, 0), &flag), Plist::kOk);
    EXPECT_EQ(flag, 1);
    double real = 0;
    EXPECT_EQ(pl_get_real(pl_array_get(list, 1), &real), Plist::kOk);
    EXPECT_EQ(real, 2.5);
    char* data = nullptr;
    uint32_t dataLength = 0;
    EXPECT_EQ(pl_get_data(pl_array_get(list, 2), &data, &dataLength), Plist::kOk);
    const pl_buffer<char> dataOwner(data);
    EXPECT_EQ(std::string(data, dataLength), "\x01\x02");
    int64_t n = 0;
    EXPECT_EQ(pl_get_int(pl_dict_get(back.get(), "n"), &n), Plist::kOk);
    EXPECT_EQ(n, 70000);
    char* text = nullptr;
    EXPECT_EQ(pl_get_string(pl_dict_get(back.get(), "name"), &text), Plist::kOk);
    const pl_buffer<char> textOwner(text);
    EXPECT_STREQ(text, "Vantor");
}

// Integers from 2^63 to 2^64 - 1 are read and built unsigned; each getter
// refuses what its type cannot hold and writes nothing then.
TEST(PlHandle, UnsignedIntegers) {
    // This value has its top bit set, so it is above 2^63 - 1 and fits only the unsigned type.
    const pl_owned big(pl_new_uint(0xF1E2D3C4B5A69788ULL));
    const pl_owned small(pl_new_uint(42));
    const pl_owned negative(pl_new_int(-5));
    EXPECT_EQ(pl_kind(big.get()), PL_INTEGER);
    EXPECT_EQ(big->type(), typeid(unsigned long long));
    EXPECT_EQ(small->type(), typeid(long long));  // held as the readers hold it

    uint64_t u = 1;
    // The starting 1 is a marker: a getter that refuses must leave it as it is.
    int64_t i = 1;
    EXPECT_EQ(pl_get_uint(big.get(), &u), Plist::kOk);
    EXPECT_EQ(u, 0xF1E2D3C4B5A69788ULL);
    EXPECT_EQ(pl_get_int(big.get(), &i), Plist::kIntegerRange);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(pl_get_uint(small.get(), &u), Plist::kOk);
    EXPECT_EQ(u, 42u);
    // Set back to 1 because the read of 42 changed it, and the next check needs a known value to
    // see that nothing was written.
    u = 1;
    EXPECT_EQ(pl_get_uint(negative.get(), &u), Plist::kIntegerRange);
    EXPECT_EQ(u, 1u);
    const pl_owned text(pl_new_string("1"));
    EXPECT_EQ(pl_get_uint(text.get(), &u), Plist::kWrongKind);
    EXPECT_EQ(pl_get_uint(nullptr, &u), Plist::kWrongKind);

    // The value must also survive writing and reading: it needs more than 63 bits, so it travels
    // in the 16-byte integer form.
    char* raw = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(pl_to_binary(big.get(), &raw, &length), Plist::kOk);
    const pl_buffer<char> binary(raw);
    const pl_owned back = parse(std::string(binary.get(), length));
    EXPECT_EQ(pl_get_uint(back.get(), &u), Plist::kOk);
    EXPECT_EQ(u, 0xF1E2D3C4B5A69788ULL);
}

TEST(PlHandle, WrongKindsAndNullPointersFailCleanly) {
    pl_owned str(pl_new_string("x"));
    int64_t n = 9;
    EXPECT_EQ(pl_get_int(str.get(), &n), Plist::kWrongKind);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(pl_get_int(nullptr, &n), Plist::kWrongKind);
    boost::any holdsInt = 5;  // not the type the readers produce
    EXPECT_EQ(pl_get_int(&holdsInt, &n), Plist::kWrongKind);
    // The new integer has no other owner here, so the call has to take it even when it fails, or
    // it would leak.
    EXPECT_EQ(pl_dict_set(str.get(), "k", pl_new_int(1)), Plist::kWrongKind);  // the value is still taken
    EXPECT_EQ(pl_array_append(str.get(), pl_new_int(1)), Plist::kWrongKind);
    EXPECT_EQ(pl_dict_get(str.get(), "k"), nullptr);
    EXPECT_EQ(pl_array_get(str.get(), 0), nullptr);
    // A null out pointer is accepted when the kind is right; the call then only confirms the kind.
    EXPECT_EQ(pl_get_string(str.get(), nullptr), Plist::kOk);
    EXPECT_EQ(pl_new_string(nullptr), nullptr);
    EXPECT_EQ(pl_new_data("x", 0), nullptr);
    EXPECT_EQ(pl_new_data("x", -1), nullptr);
    // A null handle counts as success with nothing to write, so the null out pointers are not a
    // problem.
    EXPECT_EQ(pl_to_binary(nullptr, nullptr, nullptr), Plist::kOk);
    char* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(pl_to_binary(&holdsInt, &out, &length), Plist::kOk);  // int is writable
    std::free(out);
    // The writer knows int but not unsigned int, so the suffix alone makes this value unwritable.
    boost::any unwritable = 5u;
    // The earlier buffer has been freed, so the pointer is cleared; the null check below then
    // shows that a failed write leaves it untouched.
    out = nullptr;
    EXPECT_EQ(pl_to_binary(&unwritable, &out, &length), Plist::kCantSerialize);
    EXPECT_EQ(out, nullptr);
}

TEST(PlHandle, ParseFailuresLeaveTheOutPointer) {
    pl_handle handle = nullptr;
    // Object 0 is an array whose one element is object 0 again.
    const std::string bad = binaryList({bytes({0xA1, 0})});  // a cycle
    EXPECT_EQ(pl_parse(bad.data(), static_cast<int32_t>(bad.size()), &handle), Plist::kCycle);
    EXPECT_EQ(handle, nullptr);
    // Without the binary header the text goes to the XML reader, which fails on the element that
    // is never closed.
    EXPECT_EQ(pl_parse("<plist>", 7, &handle), Plist::kXmlParse);
    // Length 0 is reported as empty data, while a negative length or a missing out pointer is a
    // bad argument.
    EXPECT_EQ(pl_parse(nullptr, 0, &handle), Plist::kEmptyData);
    EXPECT_EQ(pl_parse("x", -1, &handle), Plist::kBadArgument);
    EXPECT_EQ(pl_parse("x", 1, nullptr), Plist::kBadArgument);
    EXPECT_EQ(handle, nullptr);
}

TEST(PlHandle, StringsAreCutAtAnInnerZero) {
    // The explicit length 5 is needed to get the zero byte into the string; without it the
    // constructor would stop after "ab".
    boost::any value = std::string("ab\0cd", 5);
    char* text = nullptr;
    ASSERT_EQ(pl_get_string(&value, &text), Plist::kOk);
    const pl_buffer<char> owner(text);
    EXPECT_STREQ(text, "ab");
}

TEST(PlHandle, Base64Buffers) {
    // The length goes both ways: 3 input bytes on the way in, 4 characters on the way out.
    uint32_t length = 3;
    const pl_buffer<char> text(pl_base64_encode("abc", &length));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(text.get(), length), "YWJj");
    // With length 0 there is nothing to encode and the result is null, not an empty buffer.
    length = 0;
    EXPECT_EQ(pl_base64_encode("abc", &length), nullptr);
    EXPECT_EQ(pl_base64_encode(nullptr, &length), nullptr);
    EXPECT_EQ(pl_base64_encode("abc", nullptr), nullptr);

    uint32_t decoded = 0;
    const pl_buffer<char> bytes(pl_base64_decode("Zm9vYmFy", &decoded));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(bytes.get(), decoded), "foobar");
    EXPECT_EQ(pl_base64_decode("Zm9v", nullptr), nullptr);
}

TEST(PlHandle, DatesAsAppleSeconds) {
    // Marker 0x33 is a date held as an eight-byte double; all zero bits are 0.0, the start of
    // Apple time.
    const pl_owned date = parse(binaryList({bytes({0x33, 0, 0, 0, 0, 0, 0, 0, 0})}));
    // Both start at -1 so that the zeros below prove they were written.
    int32_t seconds = -1, micro = -1;
    EXPECT_EQ(pl_get_date(date.get(), &seconds, &micro), Plist::kOk);
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(micro, 0);
    // In Unix time the same moment is 978307200: 11323 days from 1970 to 2001, times 86400.
    EXPECT_EQ(boost::any_cast<Plist::Date>(*date).seconds(), 978307200);
}

// Sets the TZ variable for a scope and puts the former state back at its end. The variable belongs
// to the whole process, so other threads must not use the environment or local time meanwhile.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        if (hadOld_) old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library read the new TZ; changing the variable alone need not affect every
        // time function.
        tzset();
    }
    ~ScopedTimeZone() {
        // A variable that was not set is removed, not set to an empty text, since the two can mean
        // different zones.
        if (hadOld_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

TEST(PlistDate, TextIsUtcInEveryTimeZone) {
    // The zones lie west and east of UTC, two of them with offsets that are not whole hours. Text
    // read as local time would be off by that offset, in Kolkata by 19800 seconds.
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"}) {
        ScopedTimeZone tz(zone);
        Plist::Date date;
        date.fromText("2001-01-01T00:00:00Z");
        EXPECT_EQ(date.seconds(), 978307200) << zone;
        EXPECT_EQ(date.text(), "2001-01-01T00:00:00Z") << zone;
        Plist::Date before(12, 31, 1969, 23, 59, 59, true);  // -1 is a valid time
        EXPECT_EQ(before.seconds(), -1) << zone;
    }
}

TEST(PlistDate, LocalTimeUsesTheDaylightSavingOfThatDate) {
    // Berlin is one hour ahead of UTC in winter and two in summer, so noon gives different UTC
    // hours. Using today's offset for both dates would fail one of the checks, whatever the
    // season.
    ScopedTimeZone tz("Europe/Berlin");
    EXPECT_EQ(Plist::Date(1, 15, 2020, 12, 0, 0, false).seconds(), 1579086000);  // 11:00Z, winter
    EXPECT_EQ(Plist::Date(7, 15, 2020, 12, 0, 0, false).seconds(), 1594807200);  // 10:00Z, summer
}

TEST(PlistDate, AppleTimeAndComparisons) {
    Plist::Date a, b;
    // 978307200 - 0.9 lies within second 978307199. Cutting the fraction toward zero would give
    // 978307200 instead.
    a.fromAppleTime(-0.9);
    EXPECT_EQ(a.seconds(), 978307199);  // rounded down to the second before
    a.fromAppleTime(0.9);
    EXPECT_EQ(a.seconds(), 978307200);
    // The fraction is dropped when the time is stored, so reading it back gives 10.0, not 10.5.
    b.fromAppleTime(10.5);
    EXPECT_EQ(b.appleTime(), 10.0);
    // The difference is this date minus the argument: a stands at Apple second 0 and b at 10.
    EXPECT_EQ(b.difference(a), 10);
    EXPECT_EQ(a.compare(b), -1);
    EXPECT_EQ(b.compare(a), 1);
    EXPECT_EQ(a.compare(a), 0);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a == a);
    // A date without a time is refused, and the failed call must not leave a half-changed value
    // behind.
    EXPECT_THROW(a.fromText("2001-01-01"), Plist::Error);
    EXPECT_EQ(a.seconds(), 978307200);  // kept
}

}  // namespace
}  // namespace plist_test
