#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrowfen::hub {

// IMF-fixdate (RFC 7231), as in "Sun, 06 Nov 1994 08:49:37 GMT", of a time in whole seconds since
// 1970-01-01 00:00:00 UTC.
std::string format_http_date(std::int64_t unix_seconds);

// A "date" field value, held without an allocation.
class HttpDate {
public:
    HttpDate() = default;
    explicit HttpDate(std::string_view text);
    std::string_view view() const { return {text_.data(), size_}; }
    operator std::string_view() const { return view(); }  // NOLINT: a date is used as its text

private:
    std::array<char, 64> text_{};
    std::size_t size_ = 0;
};

// The "date" field value for a response sent now. Every response of every connection needs it, so
// each thread formats it at most once a second and shares nothing with the others.
HttpDate http_date_now();

}  // namespace marrowfen::hub
