#include "service/hub/http/date.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace marrowfen::hub {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01 (the well-known era arithmetic: 400-year
// eras of 146,097 days, with years starting in March so that the leap day comes last).
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

std::int64_t seconds_now() {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    using std::chrono::system_clock;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
    static constexpr std::array<const char*, 7> WEEKDAYS = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::int64_t days = floor_div(unix_seconds, SECONDS_PER_DAY);
    const std::int64_t second_of_day = unix_seconds - days * SECONDS_PER_DAY;
    const CivilDate date = civil_from_days(days);
    // 1970-01-01 was a Thursday.
    const std::int64_t weekday = days - floor_div(days, 7) * 7;

    std::array<char, 64> text{};
    const int length =
        std::snprintf(text.data(), text.size(), "%s, %02u %s %04lld %02d:%02d:%02d GMT",
                      WEEKDAYS[static_cast<std::size_t>(weekday)], date.day, MONTHS[date.month - 1],
                      static_cast<long long>(date.year), static_cast<int>(second_of_day / 3600),
                      static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
    return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string http_date_now() {
    // The one cached date of the process; the mutex is held only to compare and copy.
    static std::mutex mutex;
    static std::int64_t cached_second = -1;
    static std::string cached_text;

    const std::int64_t now = seconds_now();
    std::lock_guard lock(mutex);
    if (now != cached_second) {
        cached_text = format_http_date(now);
        cached_second = now;
    }
    return cached_text;
}

}  // namespace marrowfen::hub
