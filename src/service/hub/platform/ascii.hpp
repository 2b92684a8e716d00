#pragma once

// ASCII-only text rules: protocol tokens, host names and file extensions compare without regard to
// letter case, and no locale may change that.

#include <algorithm>
#include <string_view>

namespace marrowfen::hub {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool ascii_equal_ignoring_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

constexpr bool ascii_ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           ascii_equal_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

constexpr bool ascii_all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), ascii_is_digit);
}

}  // namespace marrowfen::hub
