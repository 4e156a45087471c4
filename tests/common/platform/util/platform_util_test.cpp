/*
 * Checks the platform helpers against independent references: published check values and zlib for
 * the checksums, the C library's UTC functions for the calendar, and replaceable clocks for ticks
 * and wall time. Other tests cover singleton teardown, string conversion, events and flushed file
 * writes. The test clocks are active only within a scope, and they start ahead of the current tick
 * because ticks do not step back while one source is in use. The singleton tests share one
 * process-wide registry, so they empty it or run all of it.
 */
#include "common/platform/util/h/platform_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "compat/clock/clock.h"
#include "tests/support/temp_files.h"

namespace {

// ------------------------------------------------------------ checksums

TEST(Crc32, CheckValueOfTheStandardText) {
    // The caller supplies the starting value and inverts the result at the end; the update
    // function works on the raw state in between, which is what lets data arrive in pieces.
    uint32_t s = 0xFFFFFFFF;
    kpl::crc32_update(s, "123456789", 9);
    EXPECT_EQ(~s, 0xCBF43926u);
    uint32_t untouched = 0x1234;
    // A length of 0 leaves the state as it was, whatever the pointer refers to.
    EXPECT_EQ(kpl::crc32_update(untouched, "x", 0), 0x1234u);
}

TEST(Crc32, MatchesZlibOnRandomBuffersInPieces) {
    // The fixed seed gives the same buffers on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Lengths around the eight-byte step, and starts off any alignment.
    for (size_t len : {1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 1000u, 65537u}) {
        for (size_t start : {0u, 1u, 3u}) {
            std::vector<uint8_t> storage(len + start);
            for (auto& b : storage) b = static_cast<uint8_t>(rng());
            const uint8_t* buf = storage.data() + start;
            uint32_t s = 0xFFFFFFFF;
            // Splitting checks that the state carries over between calls. A length of 17 is fed as
            // 8 + 9, and a length of 1 as 0 + 1, so an empty first piece is covered too.
            const size_t half = len / 2;
            kpl::crc32_update(s, buf, half);
            kpl::crc32_update(s, buf + half, len - half);
            // zlib does both inversions itself, so its result is compared with the inverted state.
            EXPECT_EQ(~s, static_cast<uint32_t>(crc32(0, buf, static_cast<uInt>(len)))) << len << " from " << start;
        }
    }
}

TEST(Crc16, CheckValuesOfArcAndModbus) {
    struct {
        uint16_t init;
        uint16_t expected;
    } cases[] = {{0x0000, 0xBB3D}, {0xFFFF, 0x4B37}};
    // The two variants differ only in their starting value, and neither inverts the result. The
    // return value and the updated state must agree.
    for (const auto& c : cases) {
        uint16_t s = c.init;
        EXPECT_EQ(kpl::crc16_update(s, "123456789", 9), c.expected);
        EXPECT_EQ(s, c.expected);
    }
}

// ------------------------------------------------------------- calendar

kpl::local_time_t from_time_t(std::time_t t, uint16_t ms = 0) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    kpl::local_time_t out;
    // The C structure counts years from 1900 and months from 0, so February 2024 arrives as 124
    // and 1.
    out.year = static_cast<uint16_t>(tm.tm_year + 1900);
    out.month = static_cast<uint16_t>(tm.tm_mon + 1);
    out.day = static_cast<uint16_t>(tm.tm_mday);
    out.hour = static_cast<uint16_t>(tm.tm_hour);
    out.minute = static_cast<uint16_t>(tm.tm_min);
    out.second = static_cast<uint16_t>(tm.tm_sec);
    out.millisecond = ms;
    out.weekday = static_cast<uint16_t>(tm.tm_wday);
    return out;
}

std::time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, so the time zone of the machine has no influence on the
    // expected values.
    return timegm(&tm);
}

void expect_same(const kpl::local_time_t& a, const kpl::local_time_t& b) {
    EXPECT_EQ(a.year, b.year);
    EXPECT_EQ(a.month, b.month);
    EXPECT_EQ(a.day, b.day);
    EXPECT_EQ(a.hour, b.hour);
    EXPECT_EQ(a.minute, b.minute);
    EXPECT_EQ(a.second, b.second);
    EXPECT_EQ(a.millisecond, b.millisecond);
    EXPECT_EQ(a.weekday, b.weekday);
}

TEST(Calendar, AddMsAgreesWithGlibcAcrossBoundaries) {
    struct {
        std::time_t start;
        uint16_t start_ms;
        uint64_t add;
    } cases[] = {
        {utc(1999, 12, 31, 23, 59, 59), 999, 1},        // year
        {utc(2024, 2, 28), 0, 86400000},                // into a leap day
        {utc(2023, 2, 28), 0, 86400000},                // no leap day
        {utc(2100, 2, 28), 0, 86400000},                // century, no leap day
        {utc(2000, 2, 28, 12), 0, 86400000},            // 400-year leap day
        {utc(2023, 11, 30), 0, 86400000},               // 30-day month
        {utc(2023, 1, 31, 23, 0, 0), 500, 3600500},     // month
        {utc(2020, 1, 1), 0, 400ull * 86400000 + 123},  // many days at once
        {utc(2019, 12, 1, 5, 6, 7), 8, 5000000000ull},  // beyond a year
    };
    for (const auto& c : cases) {
        kpl::local_time_t t = from_time_t(c.start, c.start_ms);
        const kpl::local_time_t before = t;
        kpl::local_time_t copy;
        // The three-argument form writes to a separate result and the two-argument form changes
        // its input; both must reach the same time.
        kpl::add_ms(before, c.add, copy);
        kpl::add_ms(t, c.add);
        // Milliseconds are added first and then split, so that they carry into seconds. For
        // 2023-01-31 23:00:00.500 plus 3600500, the sum 3601000 gives 3601 s and 0 ms, which is
        // 2023-02-01 00:00:01.000.
        const uint64_t total_ms = c.start_ms + c.add;
        const auto expected =
            from_time_t(c.start + static_cast<std::time_t>(total_ms / 1000), static_cast<uint16_t>(total_ms % 1000));
        expect_same(t, expected);
        expect_same(copy, expected);
        EXPECT_EQ(before.year, from_time_t(c.start).year);  // the input is unchanged
    }
}

TEST(Calendar, WeekdayAndMonthLengthsAgreeWithGlibc) {
    kpl::local_time_t y2k{};
    y2k.year = 2000;
    y2k.month = 1;
    y2k.day = 1;
    // The weekday field was left at 0, so the 6 for Saturday has to come from the date itself.
    // Sunday counts as 0.
    EXPECT_EQ(kpl::weekday(y2k), 6);
    // A step of 13 days and one hour shifts the weekday every time, so all seven come up. The
    // range includes 1900 and 2100, which have no leap day, and 2000, which has one.
    for (std::time_t t = utc(1899, 12, 25); t < utc(2101, 3, 5); t += 86400 * 13 + 3600) {
        const auto lt = from_time_t(t);
        ASSERT_EQ(kpl::weekday(lt), lt.weekday) << lt.year << "-" << lt.month << "-" << lt.day;
    }
    for (int y : {1900, 1996, 2000, 2023, 2024, 2100}) {
        for (int m = 1; m <= 12; ++m) {
            // The length of a month is the distance between two firsts, so December needs January
            // of the following year.
            const int next_y = m == 12 ? y + 1 : y, next_m = m == 12 ? 1 : m + 1;
            const auto days = (utc(next_y, next_m, 1) - utc(y, m, 1)) / 86400;
            EXPECT_EQ(kpl::days_in_month(y, m), days) << y << "-" << m;
        }
    }
}

TEST(Calendar, TimevalDifferenceBorrows) {
    // The low 32 bits hold seconds and the high 32 bits microseconds. Here 200 - 500 is negative,
    // so a second is borrowed: 1000200 - 500 = 999700, and the 2 seconds become 1.
    const uint64_t d = kpl::timeval_diff({10, 200}, {8, 500});
    EXPECT_EQ(static_cast<uint32_t>(d), 1u);
    EXPECT_EQ(static_cast<uint32_t>(d >> 32), 999700u);
    const uint64_t e = kpl::timeval_diff({10, 700}, {8, 500});
    EXPECT_EQ(static_cast<uint32_t>(e), 2u);
    EXPECT_EQ(static_cast<uint32_t>(e >> 32), 200u);
}

TEST(Calendar, CalendarTimesFollowTheInjectedWallClock) {
    // The wall clock is given in microseconds, so the added 678000 must show up as 678 ms.
    compat::manual_clock clk(kpl::get_ticks64() + 1, int64_t(utc(2024, 2, 29, 13, 14, 15)) * 1000000 + 678000);
    compat::scoped_clock_source use(clk);
    kpl::local_time_t g;
    kpl::get_gmt_time(g, true);
    expect_same(g, from_time_t(utc(2024, 2, 29, 13, 14, 15), 678));
    kpl::get_gmt_time(g, false);
    EXPECT_EQ(g.millisecond, 0);
    kpl::local_time_t l;
    kpl::get_local_time(l, false);
    // Only the milliseconds are checked for local time, since the other fields depend on the zone
    // of the machine.
    EXPECT_EQ(l.millisecond, 0);
    EXPECT_EQ(kpl::get_utc_ms(), uint64_t(utc(2024, 2, 29, 13, 14, 15)) * 1000 + 678);
}

// ---------------------------------------------------------------- ticks

TEST(Ticks, NeverGoBackwardsAndWrapWithTheClock) {
    // Start just below the next multiple of 2^32 beyond anything read so far.
    const uint64_t base = ((kpl::get_ticks64() >> 32) + 1) << 32;
    compat::manual_clock clk(base - 30);
    compat::scoped_clock_source use(clk);
    // The 32-bit tick is the low half of the 64-bit one: 30 below a multiple of 2^32 reads as
    // 0xFFFFFFE2.
    EXPECT_EQ(kpl::get_ticks(), 0xFFFFFFE2u);
    clk.advance_ms(20);
    const uint32_t before_wrap = kpl::get_ticks();
    EXPECT_EQ(before_wrap, 0xFFFFFFF6u);
    clk.advance_ms(25);
    const uint32_t after_wrap = kpl::get_ticks();
    EXPECT_EQ(after_wrap, 15u);
    // Unsigned subtraction stays right across the wrap: 15 - 0xFFFFFFF6 is 25 modulo 2^32.
    // Comparing the two ticks directly would put the later one first.
    EXPECT_EQ(static_cast<int32_t>(after_wrap - before_wrap), 25);
    EXPECT_EQ(kpl::get_ticks64(), base + 15);

}

// A source whose reading can be set back, like a counter that misbehaves.
struct settable_clock final : compat::clock_source {
    explicit settable_clock(uint64_t ms) : ms(ms) {}
    // Returns whatever was stored last, so a test can make the reading go backwards.
    uint64_t monotonic_ms() override { return ms.load(); }
    int64_t wall_time_us() override { return 0; }
    std::atomic<uint64_t> ms;
};

TEST(Ticks, AClockThatStepsBackDoesNotMoveTheTickBack) {
    settable_clock clk(kpl::get_ticks64() + 5000);
    compat::scoped_clock_source use(clk);
    const uint64_t first = kpl::get_ticks64();
    EXPECT_EQ(first, clk.ms.load());
    clk.ms -= 1000;
    // The source now reads 1000 less, and the tick stays at its highest value instead of
    // following.
    EXPECT_EQ(kpl::get_ticks64(), first);
    EXPECT_EQ(kpl::get_ticks64(), first);
    clk.ms += 1010;
    // The source is 10 past the old maximum (-1000 + 1010), and the tick follows again at once,
    // with no lasting offset.
    EXPECT_EQ(kpl::get_ticks64(), first + 10);
}

TEST(Ticks, FollowTheSystemClockAgainOnceATestClockIsRemoved) {
    {
        // A test clock far ahead of the system clock, then removed.
        compat::manual_clock ahead(compat::monotonic_ms() + 3'600'000);
        compat::scoped_clock_source use(ahead);
        EXPECT_EQ(kpl::get_ticks64(), ahead.monotonic_ms());
    }
    // Read before the system clock, so it cannot be the larger of the two.
    const uint64_t a = kpl::get_ticks64();
    const uint64_t sys = compat::monotonic_ms();
    EXPECT_LE(a, sys);  // the system clock's reading, not the test clock's
    // Had the tick kept the test clock's maximum, it would be about an hour ahead. The lower bound
    // allows a minute between the two readings.
    EXPECT_GE(a + 60'000, sys);
    // and it moves with it (no timing assertion: wait for a change)
    uint64_t b = a;
    while (b == a) b = kpl::get_ticks64();
    EXPECT_GT(b, a);
}

TEST(Ticks, CachedClockIsUsedOnlyWhileValid) {
    compat::manual_clock clk(kpl::get_ticks64() + 100);
    compat::scoped_clock_source use(clk);
    kpl::publish_cached_clocks();
    const uint32_t published = kpl::current_ticks();
    clk.advance_ms(50);
    EXPECT_EQ(kpl::current_ticks(), published);  // not refreshed yet
    kpl::refresh_cached_clocks();
    EXPECT_EQ(kpl::current_ticks(), published + 50);
    kpl::withdraw_cached_clocks();
    clk.advance_ms(7);
    // Once the cache is withdrawn the clock is read directly, so the last 7 ms count without a
    // refresh: 50 + 7 = 57.
    EXPECT_EQ(kpl::current_ticks(), published + 57);
}

// ----------------------------------------------------------- singletons

std::vector<int> g_order;
// Each teardown removes its own entry while run_all is at work, so the registry has to cope with
// being changed from inside a callback.
void td1() { kpl::singleton_life_t::instance().remove(&td1), g_order.push_back(1); }
void td2() { kpl::singleton_life_t::instance().remove(&td2), g_order.push_back(2); }
void td3() { kpl::singleton_life_t::instance().remove(&td3), g_order.push_back(3); }

TEST(SingletonLife, RunsNewestFirstAndOnce) {
    auto& life = kpl::singleton_life_t::instance();
    // Clears entries left by earlier code, which would otherwise upset the count and the order
    // below.
    life.run_all();
    g_order.clear();
    life.add(&td1);
    life.add(&td2);
    life.add(&td3);
    // A repeated add neither raises the count nor moves the entry to the newest place; otherwise
    // td2 would run first.
    life.add(&td2);  // already present
    EXPECT_EQ(life.count(), 3u);
    life.run_all();
    EXPECT_EQ(g_order, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(life.count(), 0u);
}

struct counted_singleton_t {
    counted_singleton_t() { ++made; }
    ~counted_singleton_t() { ++gone; }
    static inline int made = 0;
    static inline int gone = 0;
};

TEST(SingletonLife, TornDownSingletonIsNotCreatedAgain) {
    using single = kpl::lazy_singleton_t<counted_singleton_t>;
    auto* a = single::instance();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(single::instance(), a);
    EXPECT_EQ(counted_singleton_t::made, 1);
    kpl::singleton_life_t::instance().run_all();
    EXPECT_EQ(counted_singleton_t::gone, 1);
    // After teardown instance answers null rather than building a new object, so code that may run
    // late has to check for it.
    EXPECT_EQ(single::instance(), nullptr);
    EXPECT_EQ(counted_singleton_t::made, 1);
    // Lifts that block, so the next call builds a second object, which the direct teardown then
    // destroys.
    single::allow_again();
    EXPECT_NE(single::instance(), nullptr);
    single::teardown();
    EXPECT_EQ(counted_singleton_t::gone, 2);
}

// -------------------------------------------------------------- strings

TEST(Strings, TrimAndConvert) {
    EXPECT_EQ(kpl::str_trim(" \t a b \n"), "a b");
    EXPECT_EQ(kpl::str_trim_left("  a "), "a ");
    EXPECT_EQ(kpl::str_trim_right("  a \r\n"), "  a");
    EXPECT_EQ(kpl::str_trim("   "), "");
    std::unique_ptr<char[]> mb;
    size_t n = 0;
    EXPECT_EQ(kpl::wcs_to_mbs(nullptr, mb, n), 2);
    ASSERT_EQ(kpl::wcs_to_mbs(L"abc", mb, n), 0);
    // The length leaves out the terminator, which is still written, as the string comparison below
    // needs it.
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(mb.get(), "abc");
    std::unique_ptr<wchar_t[]> wc;
    ASSERT_EQ(kpl::mbs_to_wcs("xyz", wc, n), 0);
    EXPECT_EQ(std::wstring(wc.get()), L"xyz");
}

}  // namespace

namespace {

TEST(HandleHolder, AutoResetEventWithRuntimeCodes) {
    kpl::handle_holder_t h;
    // Without an event, waiting and setting both answer 999 instead of blocking.
    EXPECT_EQ(h.wait(0), 999);
    EXPECT_EQ(h.set_event(), 999);
    // Passing true creates the event already signalled, so the first wait succeeds without a set.
    ASSERT_EQ(h.create_event(true), 0);
    EXPECT_EQ(h.wait(0), 0);
    EXPECT_EQ(h.wait(0), 16);  // auto-reset: consumed
    EXPECT_EQ(h.set_event(), 0);
    // The reset discards the signal set just before, so the next wait times out with 16.
    EXPECT_EQ(h.reset_event(), 0);
    EXPECT_EQ(h.wait(10), 16);
    EXPECT_EQ(h.set_event(), 0);
    EXPECT_EQ(h.wait(0xFFFFFFFF), 0);
}

}  // namespace

TEST(Files, ABlockIsWrittenAndFlushedOrReportedShort) {
    test_support::temp_dir dir;
    const std::string path = dir.path() + "/block.log";
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // The answer is 1 for a whole block, not the number of bytes.
    EXPECT_EQ(kpl::write_block_flush(out, "one line\n", 9), 1u);
    // Flushed at once: another reader sees the block while the stream is open.
    EXPECT_EQ(test_support::read_text_file(path), "one line\n");
    EXPECT_EQ(kpl::write_block_flush(out, "x", 0), 0u);
    EXPECT_EQ(kpl::write_block_flush(nullptr, "x", 1), 0u);
    kpl::close_file(out);
    kpl::close_file(nullptr);

    // A stream open only for reading takes no block, and the system says why.
    std::FILE* in = std::fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    // Cleared first, so the EBADF found below must come from the refused write and not from an
    // earlier call.
    errno = 0;
    EXPECT_EQ(kpl::write_block_flush(in, "more", 4), 0u);
    EXPECT_EQ(kpl::last_system_error(), EBADF);
    kpl::close_file(in);
    EXPECT_EQ(test_support::read_text_file(path), "one line\n");
}
