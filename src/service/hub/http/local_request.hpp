#pragma once

#include <string_view>

namespace marrowfen::hub {

// What marks a request as one a native client made on this machine. The HTTP/1 parser needs these
// to decide which of several repeated fields the request guard must see.

// True for the hosts 127.0.0.1 and localhost: letter case ignored, one trailing dot allowed, an
// optional ":" and port digits after it.
bool is_local_host(std::string_view host_field);

// A Sec-Fetch-Site value that a browser sends for a request the user typed or bookmarked.
bool is_user_initiated_fetch(std::string_view sec_fetch_site);

}  // namespace marrowfen::hub
