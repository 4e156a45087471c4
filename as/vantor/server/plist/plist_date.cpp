#include "as/vantor/server/plist/plist_date.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "as/vantor/server/plist/plist_error.h"

namespace Plist {

Date::Date() : seconds_(static_cast<int64_t>(std::time(nullptr))) {}

Date::Date(int month, int day, int year, int hour, int minute, int second, bool utc) {
    set(month, day, year, hour, minute, second, utc);
}

void Date::set(int month, int day, int year, int hour, int minute, int second, bool utc) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // Local time: let the conversion decide whether daylight saving applies at
    // that date, not at the current one.
    fields.tm_isdst = -1;
    errno = 0;
    const time_t converted = utc ? timegm(&fields) : std::mktime(&fields);
    // -1 is also a valid result (one second before 1970); only errno tells.
    if (converted == static_cast<time_t>(-1) && errno != 0)
        throw Error("Plist::Date::set() date invalid", kBadDate);
    seconds_ = static_cast<int64_t>(converted);
}

void Date::fromAppleTime(double appleSeconds) {
    // Dates are kept within +-2^52 seconds (some 140 million years): there the
    // double form of every value is exact, so a written date reads back the same.
    constexpr double kLimit = 4503599627370496.0;  // 2^52
    const double unix = std::trunc(appleSeconds + static_cast<double>(kAppleEpochOffset));
    if (!(unix >= -kLimit && unix <= kLimit)) throw Error("Plist: date out of range", kBadDate);
    seconds_ = static_cast<int64_t>(unix);
}

double Date::appleTime() const {
    // In double arithmetic: the subtraction cannot overflow.
    return static_cast<double>(seconds_) - static_cast<double>(kAppleEpochOffset);
}

std::string Date::text() const {
    const time_t t = static_cast<time_t>(seconds_);
    std::tm fields{};
    if (gmtime_r(&t, &fields) == nullptr) throw Error("Plist: date out of range", kBadDate);
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return std::string(buffer, n);
}

void Date::fromText(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &year, &month, &day, &hour, &minute,
                    &second) != 6)
        throw Error("Plist::Date::set() date invalid", kBadDate);
    set(month, day, year, hour, minute, second, true);
}

}  // namespace Plist
