#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marrowfen::hub {

// What marks a request as one a native client made on this machine, and which of several repeated
// fields the request guard must see: one choice for every HTTP version.

// True for the hosts 127.0.0.1 and localhost: letter case ignored, one trailing dot allowed, an
// optional ":" and port digits after it.
bool is_local_host(std::string_view host_field);

// A Sec-Fetch-Site value that a browser sends for a request the user typed or bookmarked.
bool is_user_initiated_fetch(std::string_view sec_fetch_site);

// Each takes one more field value into what the guard reads. Of repeated fields the guard sees the
// one that would refuse the request: a foreign host, a fetch that no user started; else the first.
// The host fields are Host (HTTP/1), and :authority and host (HTTP/2). True when `value` was taken.
bool choose_host(std::optional<std::string>& chosen, std::string_view value);
bool choose_origin(std::optional<std::string>& chosen, std::string_view value);
bool choose_sec_fetch_site(std::optional<std::string>& chosen, std::string_view value);

}  // namespace marrowfen::hub
