#include "service/hub/http/date.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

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

std::string http_date_now() {
    // The one cached date of the process; the mutex is held only to compare and copy.
    static std::mutex mutex;
    static std::int64_t cached_second = -1;
    static std::string cached_text;

    const std::int64_t now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
    std::lock_guard lock(mutex);
    if (now != cached_second) {
        cached_text = format_http_date(now);
        cached_second = now;
    }
    return cached_text;
}

}  // namespace marrowfen::hub
