#include "compat/time/local_time.h"

#include "compat/clock/clock.h"

#include <time.h>

#include <mutex>

namespace compat {
namespace {

using converter = tm* (*)(const time_t*, tm*);

bool convert(int64_t wall_us, converter to_tm, calendar_time& out) {
    // Floor division, so instants before 1970 keep a millisecond in 0..999.
    int64_t seconds = wall_us / 1'000'000;
    int64_t rest_us = wall_us % 1'000'000;
    if (rest_us < 0) {
        rest_us += 1'000'000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    if (to_tm(&t, &parts) == nullptr) return false;
    const long year = static_cast<long>(parts.tm_year) + 1900;
    if (year < 0 || year > 0xFFFF) return false;
    out.year = static_cast<uint16_t>(year);
    out.month = static_cast<uint16_t>(parts.tm_mon + 1);
    out.day = static_cast<uint16_t>(parts.tm_mday);
    out.hour = static_cast<uint16_t>(parts.tm_hour);
    out.minute = static_cast<uint16_t>(parts.tm_min);
    out.second = static_cast<uint16_t>(parts.tm_sec);
    out.millisecond = static_cast<uint16_t>(rest_us / 1000);
    out.weekday = static_cast<uint16_t>(parts.tm_wday);
    out.day_of_year = static_cast<uint16_t>(parts.tm_yday + 1);
    return true;
}

calendar_time now(converter to_tm, bool with_milliseconds) {
    calendar_time out;
    convert(wall_time_us(), to_tm, out);
    if (!with_milliseconds) out.millisecond = 0;
    return out;
}

// localtime_r does not promise to read the zone; tzset reads it once. Calling
// tzset on every record would re-read /etc/localtime for each log line, so a
// program that changes TZ calls tzset itself.
tm* local_tm(const time_t* t, tm* out) {
    static std::once_flag zone_read;
    std::call_once(zone_read, [] { tzset(); });
    return localtime_r(t, out);
}

}  // namespace

bool local_time_at(int64_t wall_us, calendar_time& out) { return convert(wall_us, local_tm, out); }
bool utc_time_at(int64_t wall_us, calendar_time& out) { return convert(wall_us, gmtime_r, out); }

calendar_time local_time(bool with_milliseconds) { return now(local_tm, with_milliseconds); }
calendar_time utc_time(bool with_milliseconds) { return now(gmtime_r, with_milliseconds); }

}  // namespace compat
