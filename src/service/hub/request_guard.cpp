/*
 * Decides from three optional header values whether a request is let through. The host must name
 * this machine, an Origin must be absent, and Sec-Fetch-Site must be absent or "none". The checks
 * run in that order and the first that fails names the refusal, so a foreign host is reported as
 * such even when an Origin is present too.
 */
#include "service/hub/request_guard.hpp"

#include <algorithm>
#include <array>

namespace marrowfen::hub {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// True for empty text, which is_local_host relies on for "host:".
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// "LOCALHOST.:80" passes: the port is split off, one final dot dropped and case ignored. "[::1]"
// fails, since what follows its first colon is not all digits.
bool is_local_host(std::string_view host_field) {
    std::string_view host = host_field;
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        // The port may be empty (RFC 3986 allows "host:"), but it holds nothing but digits.
        if (!all_digits(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    static constexpr std::array<std::string_view, 2> LOCAL_NAMES = {"127.0.0.1", "localhost"};
    return std::any_of(LOCAL_NAMES.begin(), LOCAL_NAMES.end(),
                       [host](std::string_view name) { return equals_ignoring_case(host, name); });
}

bool is_user_initiated_fetch(std::string_view sec_fetch_site) { return sec_fetch_site == "none"; }

std::optional<GuardRefusal> check_request_guard(std::optional<std::string_view> host,
                                                std::optional<std::string_view> origin,
                                                std::optional<std::string_view> sec_fetch_site) {
    // A missing host passes this check, but an empty one is refused.
    if (host && !is_local_host(*host)) return GuardRefusal::host_not_allowed;
    // Any Origin at all, even "null", marks a request that a page made.
    if (origin) return GuardRefusal::cross_origin;
    if (sec_fetch_site && !is_user_initiated_fetch(*sec_fetch_site)) return GuardRefusal::cross_origin;
    return std::nullopt;
}

}  // namespace marrowfen::hub
