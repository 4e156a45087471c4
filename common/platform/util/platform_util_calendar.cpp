// Calendar arithmetic on local_time_t.
#include "common/platform/util/h/platform_util.h"

namespace kpl {

// Years divisible by 100 are leap years only if 400 divides them too: 2000 has 29 days in
// February, 1900 has 28. A month outside 1 to 12 counts as 31 days.
int days_in_month(int year, int month) {
    switch (month) {
    case 2: {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return leap ? 29 : 28;
    }
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    default:
        return 31;
    }
}

int weekday(const local_time_t& t) {
    static constexpr int offsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    const int month = t.month >= 1 && t.month <= 12 ? t.month : 1;
    // January and February count as part of the previous year, which puts the leap day at the
    // year's end. 1 March 2024 gives 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7 = 5, a
    // Friday with Sunday as 0.
    const int y = month < 3 ? t.year - 1 : t.year;
    return (y + y / 4 - y / 100 + y / 400 + offsets[month - 1] + t.day) % 7;
}

namespace {

constexpr uint64_t ms_per_day = 86400000;

// Adds at most one day.
void add_ms_step(local_time_t& t, uint64_t ms) {
    // Each unit keeps its remainder and passes the quotient on as carry: 23:59:59.999 plus 1 ms
    // leaves all four at zero and one day to add.
    uint64_t v = t.millisecond + ms;
    t.millisecond = static_cast<uint16_t>(v % 1000);
    v = t.second + v / 1000;
    t.second = static_cast<uint16_t>(v % 60);
    v = t.minute + v / 60;
    t.minute = static_cast<uint16_t>(v % 60);
    v = t.hour + v / 60;
    t.hour = static_cast<uint16_t>(v % 24);
    uint64_t days = v / 24;
    while (days-- > 0) {
        ++t.day;
        if (t.day > days_in_month(t.year, t.month)) {
            t.day = 1;
            if (++t.month > 12) {
                t.month = 1;
                ++t.year;
            }
        }
    }
}

}  // namespace

void add_ms(local_time_t& t, uint64_t ms) {
    while (ms > 0) {
        const uint64_t step = ms > ms_per_day ? ms_per_day : ms;
        add_ms_step(t, step);
        ms -= step;
    }
    // Recomputed even when ms is 0, so a wrong weekday in the input gets corrected.
    t.weekday = static_cast<uint16_t>(weekday(t));
}

void add_ms(const local_time_t& in, uint64_t ms, local_time_t& out) {
    out = in;
    add_ms(out, ms);
}

uint64_t timeval_diff(const timeval32_t& a, const timeval32_t& b) {
    int32_t sec = a.sec - b.sec;
    int32_t usec = a.usec - b.usec;
    // Borrows a second: 5 s 200000 us minus 3 s 700000 us gives 2 and -500000, which becomes 1 and
    // 500000.
    if (usec < 0) {
        usec += 1000000;
        --sec;
    }
    // Seconds go in the low half, microseconds in the high half. The cast to uint32_t keeps a
    // negative second count from spreading its sign into the microseconds.
    return static_cast<uint64_t>(static_cast<uint32_t>(sec)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(usec)) << 32);
}

}  // namespace kpl
