// Calendar time in the local zone and in UTC, read from the process clock
// (compat::wall_time_us), so tests that install a manual clock control it.
// The conversions are glibc's localtime_r / gmtime_r.
#pragma once

#include <cstdint>

namespace compat {

// The fields of a Windows SYSTEMTIME, plus the day of the year.
struct calendar_time {
    uint16_t year = 0;         // e.g. 2026
    uint16_t month = 0;        // 1..12
    uint16_t day = 0;          // 1..31
    uint16_t hour = 0;         // 0..23
    uint16_t minute = 0;       // 0..59
    uint16_t second = 0;       // 0..60 (60 only for a leap second the zone data knows)
    uint16_t millisecond = 0;  // 0..999
    uint16_t weekday = 0;      // 0 Sunday .. 6 Saturday
    uint16_t day_of_year = 0;  // 1..366
};

// Now, from the process clock. The precise forms keep the milliseconds; the
// others leave them 0 (the whole-second form of the C library's time()).
calendar_time local_time(bool with_milliseconds = true);
calendar_time utc_time(bool with_milliseconds = true);

// A given instant, in microseconds since 1970-01-01 00:00:00 UTC (negative
// values are before 1970). False when the C library cannot convert it or the
// year does not fit 16 bits; `out` is then left unchanged.
bool local_time_at(int64_t wall_us, calendar_time& out);
bool utc_time_at(int64_t wall_us, calendar_time& out);

}  // namespace compat
