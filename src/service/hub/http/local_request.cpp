#include "service/hub/http/local_request.hpp"

#include <algorithm>
#include <array>

#include "service/hub/platform/ascii.hpp"

namespace marrowfen::hub {

bool is_local_host(std::string_view host_field) {
    std::string_view host = host_field;
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        // The port may be empty (RFC 3986 allows "host:"), but it holds nothing but digits.
        if (!ascii_all_digits(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    static constexpr std::array<std::string_view, 2> LOCAL_NAMES = {"127.0.0.1", "localhost"};
    return std::any_of(LOCAL_NAMES.begin(), LOCAL_NAMES.end(),
                       [host](std::string_view name) { return ascii_equal_ignoring_case(host, name); });
}

bool is_user_initiated_fetch(std::string_view sec_fetch_site) { return sec_fetch_site == "none"; }

}  // namespace marrowfen::hub
