#pragma once

#include <cstdint>
#include <string>

namespace marrowfen::hub {

// IMF-fixdate (RFC 7231), as in "Sun, 06 Nov 1994 08:49:37 GMT", of a time in whole seconds since
// 1970-01-01 00:00:00 UTC.
std::string format_http_date(std::int64_t unix_seconds);

// The "date" field value for a response sent now. Formatted at most once a second and shared by
// every thread, since every response of every connection needs it.
std::string http_date_now();

}  // namespace marrowfen::hub
