#include "service/hub/http/local_request.hpp"

#include "service/hub/platform/ascii.hpp"

namespace marrowfen::hub {

bool is_local_host(std::string_view host_field) {
    const auto colon = host_field.find(':');
    // The port may be empty (RFC 3986 allows "host:"), but it holds nothing but digits.
    if (colon != std::string_view::npos && !ascii_all_digits(host_field.substr(colon + 1))) return false;
    std::string_view host = host_field.substr(0, colon);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // Only the second name has letters, whose case does not count.
    return host == "127.0.0.1" || ascii_equal_ignoring_case(host, "localhost");
}

bool is_user_initiated_fetch(std::string_view sec_fetch_site) { return sec_fetch_site == "none"; }

namespace {

bool take_if(bool wanted, std::optional<std::string>& chosen, std::string_view value) {
    if (wanted) chosen.emplace(value);
    return wanted;
}

}  // namespace

bool choose_host(std::optional<std::string>& chosen, std::string_view value) {
    return take_if(!chosen || (is_local_host(*chosen) && !is_local_host(value)), chosen, value);
}

bool choose_origin(std::optional<std::string>& chosen, std::string_view value) {
    return take_if(!chosen, chosen, value);
}

bool choose_sec_fetch_site(std::optional<std::string>& chosen, std::string_view value) {
    return take_if(!chosen || is_user_initiated_fetch(*chosen), chosen, value);
}

}  // namespace marrowfen::hub
