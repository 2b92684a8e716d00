/*
 * Checks HTTP date text in two ways: fixed times are compared with their exact text, while the
 * current time, which no test can predict, is only matched against the pattern.
 */
#include "service/hub/http/date.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace marrowfen::hub {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
    // The value -1 needs rounding down to the day before the epoch, where plain integer division,
    // -1 / 86400, gives day 0.
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // RFC 7231's own example
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // leap day of a year divisible by 400
        {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
        {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
        {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit time
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 has no leap day
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_http_date(c.seconds), c.text) << c.seconds;
}

TEST(HttpDate, CurrentDateHasTheFixedFormat) {
    const std::regex fixdate(
        R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
    const std::string now(http_date_now().view());
    // regex_match must cover the whole text, so stray characters around the date fail too.
    EXPECT_TRUE(std::regex_match(now, fixdate)) << now;
}

}  // namespace
}  // namespace marrowfen::hub
