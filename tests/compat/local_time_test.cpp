/*
 * Checks the conversion of microseconds since 1970 into calendar fields, in UTC and in the local
 * zone. One table of instants with expected fields serves both the direct conversions and the
 * calls that read the current time, which get a manual clock. The local zone is process-wide state
 * in TZ, so a test sets it through a guard object before converting and the guard puts it back at
 * the end of its scope.
 */
#include "compat/clock/clock.h"
#include "compat/time/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <time.h>

namespace {

// Sets TZ for the test and restores the previous value.
class scoped_tz {
public:
    explicit scoped_tz(const char* tz) {
        // The old value is copied, because the pointer from getenv may no longer be valid after
        // setenv.
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~scoped_tz() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            // A variable that was absent is removed again, since an empty TZ is not the same as
            // none.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

struct fields {
    int year, month, day, hour, minute, second, millisecond, weekday, day_of_year;
};

void expect_fields(const compat::calendar_time& t, const fields& f) {
    EXPECT_EQ(t.year, f.year);
    EXPECT_EQ(t.month, f.month);
    EXPECT_EQ(t.day, f.day);
    EXPECT_EQ(t.hour, f.hour);
    EXPECT_EQ(t.minute, f.minute);
    EXPECT_EQ(t.second, f.second);
    EXPECT_EQ(t.millisecond, f.millisecond);
    EXPECT_EQ(t.weekday, f.weekday);
    EXPECT_EQ(t.day_of_year, f.day_of_year);
}

// Expected values from Python's time.gmtime / time.localtime with the same TZ.
struct time_case {
    int64_t wall_us;
    fields utc;
    fields local;  // in EST5EDT,M3.2.0,M11.1.0
};
// Months and days of the year count from 1, weekdays from Sunday as 0. Instants before 1970 round
// down, not towards zero: -1 microsecond is 23:59:59.999 on 31 December 1969.
const time_case cases[] = {
    {1700000000123456, {2023, 11, 14, 22, 13, 20, 123, 2, 318}, {2023, 11, 14, 17, 13, 20, 123, 2, 318}},
    {-1, {1969, 12, 31, 23, 59, 59, 999, 3, 365}, {1969, 12, 31, 18, 59, 59, 999, 3, 365}},
    {-86400000001, {1969, 12, 30, 23, 59, 59, 999, 2, 364}, {1969, 12, 30, 18, 59, 59, 999, 2, 364}},
    {951782400999000, {2000, 2, 29, 0, 0, 0, 999, 2, 60}, {2000, 2, 28, 19, 0, 0, 999, 1, 59}},
    // The spring change of daylight-saving time: 01:59:59 EST, then 03:00 EDT.
    {1710053999000000, {2024, 3, 10, 6, 59, 59, 0, 0, 70}, {2024, 3, 10, 1, 59, 59, 0, 0, 70}},
    {1710054000000000, {2024, 3, 10, 7, 0, 0, 0, 0, 70}, {2024, 3, 10, 3, 0, 0, 0, 0, 70}},
    {4102444800000000, {2100, 1, 1, 0, 0, 0, 0, 5, 1}, {2099, 12, 31, 19, 0, 0, 0, 4, 365}},
};

TEST(LocalTime, ConvertsInstantsLikeTheCLibrary) {
    scoped_tz tz("EST5EDT,M3.2.0,M11.1.0");
    for (const time_case& c : cases) {
        SCOPED_TRACE(c.wall_us);
        compat::calendar_time t;
        ASSERT_TRUE(compat::utc_time_at(c.wall_us, t));
        expect_fields(t, c.utc);
        ASSERT_TRUE(compat::local_time_at(c.wall_us, t));
        expect_fields(t, c.local);
    }
}

TEST(LocalTime, NowComesFromTheProcessClock) {
    scoped_tz tz("EST5EDT,M3.2.0,M11.1.0");
    compat::manual_clock clock(0, cases[0].wall_us);
    // Declared after the clock, so it is destroyed first and the clock outlives its use as the
    // source.
    compat::scoped_clock_source use(clock);
    expect_fields(compat::utc_time(), cases[0].utc);
    expect_fields(compat::local_time(), cases[0].local);
    EXPECT_EQ(compat::local_time(false).millisecond, 0);
    EXPECT_EQ(compat::utc_time(false).millisecond, 0);
    clock.set_wall_time_us(cases[3].wall_us);
    expect_fields(compat::utc_time(), cases[3].utc);
}

TEST(LocalTime, ZoneChangesTakeEffect) {
    compat::calendar_time t;
    {
        scoped_tz tz("UTC0");
        ASSERT_TRUE(compat::local_time_at(cases[0].wall_us, t));
        EXPECT_EQ(t.hour, 22);
    }
    {
        // POSIX zone strings count hours west of Greenwich, so -9 lies east: 22:13 on the 14th
        // becomes 07:13 on the 15th.
        scoped_tz tz("JST-9");
        ASSERT_TRUE(compat::local_time_at(cases[0].wall_us, t));
        EXPECT_EQ(t.hour, 7);
        EXPECT_EQ(t.day, 15);
    }
}

}  // namespace
