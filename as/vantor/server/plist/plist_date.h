// A property-list date: whole seconds since 1970-01-01T00:00:00Z. Fractions
// of a second that a peer sends are dropped (rounded down).
#pragma once

#include <cstdint>
#include <string>

namespace Plist {

class Date {
public:
    // Seconds between 1970-01-01 and Apple's reference date 2001-01-01 (UTC).
    static constexpr int64_t kAppleEpochOffset = 978307200;

    Date();  // the current time
    Date(int month, int day, int year, int hour, int minute, int second, bool utc);

    // Sets the date from calendar fields (month 1-12), read as UTC or as local
    // time. Raises Plist::Error "Plist::Date::set() date invalid" when the
    // fields cannot be converted; the date then keeps its value.
    void set(int month, int day, int year, int hour, int minute, int second, bool utc);

    int64_t seconds() const { return seconds_; }
    void setSeconds(int64_t seconds) { seconds_ = seconds; }

    // Apple absolute time: seconds since 2001-01-01T00:00:00Z.
    // fromAppleTime rounds x down to whole seconds (also before 1970) and raises
    // kBadDate for a value that is not finite or lies beyond +-2^52 seconds.
    void fromAppleTime(double appleSeconds);
    double appleTime() const;

    // "YYYY-MM-DDTHH:MM:SSZ" in UTC with a four-digit, zero-padded year; dates
    // outside the years 1 to 9999 have no such text and raise kBadDate.
    // fromText takes exactly that form with every field in range (no leap
    // seconds); anything else raises kBadDate and leaves the date unchanged.
    std::string text() const;
    void fromText(const std::string& text);

    int64_t difference(const Date& other) const { return seconds_ - other.seconds_; }
    int compare(const Date& other) const {
        return seconds_ < other.seconds_ ? -1 : (seconds_ > other.seconds_ ? 1 : 0);
    }
    bool operator<(const Date& other) const { return seconds_ < other.seconds_; }
    bool operator>(const Date& other) const { return seconds_ > other.seconds_; }
    bool operator==(const Date& other) const { return seconds_ == other.seconds_; }

private:
    int64_t seconds_ = 0;
};

}  // namespace Plist
