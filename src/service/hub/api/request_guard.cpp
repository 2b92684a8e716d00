#include "service/hub/api/request_guard.hpp"

namespace marrowfen::hub {

std::optional<GuardRefusal> check_request_guard(std::optional<std::string_view> host,
                                                std::optional<std::string_view> origin,
                                                std::optional<std::string_view> sec_fetch_site) {
    if (host && !is_local_host(*host)) return GuardRefusal::host_not_allowed;
    // Any Origin at all, even "null", marks a request that a page made.
    if (origin) return GuardRefusal::cross_origin;
    if (sec_fetch_site && !is_user_initiated_fetch(*sec_fetch_site)) return GuardRefusal::cross_origin;
    return std::nullopt;
}

}  // namespace marrowfen::hub
