#pragma once

#include <optional>
#include <string_view>

#include "service/hub/http/local_request.hpp"

namespace marrowfen::hub {

// Web pages can reach 127.0.0.1 through the browser too: a "simple" cross-origin POST needs no
// preflight, and a DNS-rebinding page even reads the answers. Native clients name the host
// 127.0.0.1 or localhost and send neither Origin nor Sec-Fetch-Site, so these checks refuse only
// browser traffic.

enum class GuardRefusal {
    host_not_allowed,  // 403 "Host not allowed"
    cross_origin,      // 403 "Cross-origin request not allowed"
};

// Checks a request's Host (or :authority), Origin and Sec-Fetch-Site, in that order. A request
// without a Host field passes the host check (HTTP/1.0 clients need not send one).
std::optional<GuardRefusal> check_request_guard(std::optional<std::string_view> host,
                                                std::optional<std::string_view> origin,
                                                std::optional<std::string_view> sec_fetch_site);

}  // namespace marrowfen::hub
