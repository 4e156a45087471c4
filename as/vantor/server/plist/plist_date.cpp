#include "as/vantor/server/plist/plist_date.h"

#include <cerrno>
#include <chrono>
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
    // Fractions of a second are dropped by rounding down, so that a date never
    // moves past a second boundary (-0.5 s is the second before, not after).
    constexpr double kLimit = 4503599627370496.0;  // 2^52
    const double whole = std::floor(appleSeconds);
    if (!(whole >= -kLimit && whole <= kLimit)) throw Error("Plist: date out of range", kBadDate);
    const int64_t unix = static_cast<int64_t>(whole) + kAppleEpochOffset;
    if (unix < -static_cast<int64_t>(kLimit) || unix > static_cast<int64_t>(kLimit))
        throw Error("Plist: date out of range", kBadDate);
    seconds_ = unix;
}

double Date::appleTime() const {
    // In double arithmetic: the subtraction cannot overflow.
    return static_cast<double>(seconds_) - static_cast<double>(kAppleEpochOffset);
}

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int64_t kSecondsPerDay = 86400;

// Two decimal digits at p, or -1.
int twoDigits(const char* p) {
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

}  // namespace

std::string Date::text() const {
    // Floor division: the day of a negative time is the one before 1970.
    int64_t day = seconds_ / kSecondsPerDay;
    int64_t second = seconds_ % kSecondsPerDay;
    if (second < 0) {
        second += kSecondsPerDay;
        --day;
    }
    // The four-digit years every reader takes (chrono's day count is 32 bits:
    // check the range before converting).
    constexpr int64_t kFirstDay = -719162;  // 0001-01-01
    constexpr int64_t kLastDay = 2932896;   // 9999-12-31
    if (day < kFirstDay || day > kLastDay) throw Error("Plist: date outside years 1 to 9999", kBadDate);
    const year_month_day ymd{sys_days{days{day}}};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                  static_cast<int>(second % 60));
    return buffer;
}

void Date::fromText(const std::string& text) {
    // Exactly YYYY-MM-DDTHH:MM:SSZ, every field in its range (years 1 to 9999).
    const char* p = text.c_str();
    const bool shape = text.size() == 20 && p[4] == '-' && p[7] == '-' && p[10] == 'T' && p[13] == ':' &&
                       p[16] == ':' && p[19] == 'Z';
    const int century = shape ? twoDigits(p) : -1, yy = shape ? twoDigits(p + 2) : -1;
    const int month = shape ? twoDigits(p + 5) : -1, day = shape ? twoDigits(p + 8) : -1;
    const int hour = shape ? twoDigits(p + 11) : -1, minute = shape ? twoDigits(p + 14) : -1;
    const int second = shape ? twoDigits(p + 17) : -1;
    if (century < 0 || yy < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        throw Error("Plist::Date::set() date invalid", kBadDate);
    const int year = century * 100 + yy;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    if (year < 1 || !ymd.ok() || hour > 23 || minute > 59 || second > 59)
        throw Error("Plist::Date::set() date invalid", kBadDate);
    seconds_ = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * kSecondsPerDay +
               hour * 3600 + minute * 60 + second;
}

}  // namespace Plist
