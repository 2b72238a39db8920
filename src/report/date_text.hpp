// A day as the reports give it: YYYY-MM-DD, in UTC.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

inline std::string date_text(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm utc{};
    char text[32] = {};
    if (gmtime_r(&t, &utc) == nullptr || strftime(text, sizeof text, "%Y-%m-%d", &utc) == 0) return std::string();
    return text;
}
