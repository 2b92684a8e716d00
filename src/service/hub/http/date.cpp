/*
 * Formats times as HTTP date text, and keeps the current second's text per thread so that repeated
 * calls within that second only copy it.
 */
#include "service/hub/http/date.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace marrowfen::hub {

std::string format_http_date(std::int64_t unix_seconds) {
    using namespace std::chrono;
    // Indexed by weekday::c_encoding(), which counts from Sunday.
    static constexpr std::array<const char*, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds time{seconds{unix_seconds}};
    // floor, not a cast: a time before 1970 belongs to the day that began before it.
    const sys_days day = floor<days>(time);
    // For -1 the day is 1969-12-31 and the time left over is 23:59:59, giving "Wed, 31 Dec 1969
    // 23:59:59 GMT".
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};

    std::array<char, 64> text{};
    const int length = std::snprintf(
        text.data(), text.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT", WEEKDAYS[weekday{day}.c_encoding()],
        static_cast<unsigned>(date.day()), MONTHS[static_cast<unsigned>(date.month()) - 1],
        static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
        static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return std::string(text.data(), static_cast<std::size_t>(length));
}

// Text beyond the fixed array's 64 characters is cut off; a formatted date such as the one above
// takes 29.
HttpDate::HttpDate(std::string_view text) : size_(std::min(text.size(), text_.size())) {
    text.copy(text_.data(), size_);
}

HttpDate http_date_now() {
    struct Cached {
        std::int64_t second = -1;
        HttpDate date;
    };
    thread_local Cached cached;
    const std::int64_t now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
    // Compared for inequality, so a clock set back also formats anew. The initial -1 matches no
    // present time, which makes a thread's first call fill the cache.
    if (now != cached.second) {
        cached.date = HttpDate(format_http_date(now));
        cached.second = now;
    }
    return cached.date;
}

}  // namespace marrowfen::hub
