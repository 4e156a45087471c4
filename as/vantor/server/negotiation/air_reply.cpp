#include "as/vantor/server/negotiation/air_reply.h"

#include <ctime>

std::string air_reply_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
    return std::string(text, n);
}

air_reply& air_reply::date() { return header("Date", air_reply_date()); }
