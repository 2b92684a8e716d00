#include "service/hub/http/http2/request_head.hpp"

#include <algorithm>
#include <limits>

#include "service/hub/http/local_request.hpp"
#include "service/hub/platform/ascii.hpp"

namespace marrowfen::hub {

namespace {

// Keeps the first value of a field; the count of kept bytes grows by what was kept.
std::size_t keep_first(std::optional<std::string>& field, std::string_view value) {
    if (field) return 0;
    field.emplace(value);
    return value.size();
}

std::uint64_t parse_length(std::string_view digits) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t length = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') break;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (length > (max - digit) / 10) return max;
        length = length * 10 + digit;
    }
    return length;
}

}  // namespace

void Http2RequestHead::add_field(std::string_view name, std::string_view value) {
    // HTTP/2 field names arrive in lower case; nghttp2 refuses a stream that sends others.
    if (name == ":method") {
        kept_bytes_ += value.size() - std::min(value.size(), head_.method.size());
        head_.method = value;
    } else if (name == ":path") {
        kept_bytes_ += value.size() - std::min(value.size(), head_.target.size());
        head_.target = value;
    } else if (name == ":authority" || name == "host") {
        // Pseudo-header fields come first (nghttp2 refuses a stream that sends them later), so a
        // host field follows the request's one :authority, which it must not contradict.
        if (name == "host" && authority_seen_ && !host_contradicts_authority_ &&
            !ascii_equal_ignoring_case(*head_.host, value)) {
            host_contradicts_authority_ = true;
        }
        if (name == ":authority") authority_seen_ = true;
        if (choose_host(head_.host, value)) kept_bytes_ += value.size();
    } else if (name == "content-type") {
        kept_bytes_ += keep_first(head_.content_type, value);
    } else if (name == "origin") {
        if (choose_origin(head_.origin, value)) kept_bytes_ += value.size();
    } else if (name == "sec-fetch-site") {
        if (choose_sec_fetch_site(head_.sec_fetch_site, value)) kept_bytes_ += value.size();
    } else if (name == "content-length") {
        if (!declared_length_) declared_length_ = parse_length(value);
    }
}

}  // namespace marrowfen::hub
