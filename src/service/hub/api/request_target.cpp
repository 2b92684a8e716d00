#include "service/hub/api/request_target.hpp"

#include <algorithm>

namespace marrowfen::hub {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct AbsoluteForm {
    std::string_view authority;
    std::string_view rest;  // path, query and whatever follows the authority
};

// scheme "://" authority path-abempty [ "?" query ]
std::optional<AbsoluteForm> split_absolute_form(std::string_view target) {
    const auto separator = target.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    const std::string_view scheme = target.substr(0, separator);
    if (!is_alpha(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), is_scheme_char))
        return std::nullopt;
    const std::string_view after = target.substr(separator + 3);
    const auto end = std::min(after.find_first_of("/?#"), after.size());
    return AbsoluteForm{after.substr(0, end), after.substr(end)};
}

std::string_view path_of(std::string_view target) {
    if (target.empty()) return {};
    if (target.front() == '/') return target;
    if (auto absolute = split_absolute_form(target)) return absolute->rest;
    return {};  // "*" and the authority form carry no path
}

}  // namespace

std::string_view first_path_segment(std::string_view target) {
    std::string_view path = path_of(target);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // The segment ends at the next '/', or where the query or the fragment begins.
    const auto end =
        std::find_if(path.begin(), path.end(), [](char c) { return c == '/' || c == '?' || c == '#'; });
    return path.substr(0, static_cast<std::size_t>(end - path.begin()));
}

std::optional<std::string_view> target_authority(std::string_view target) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    auto absolute = split_absolute_form(target);
    if (!absolute) return std::nullopt;
    std::string_view authority = absolute->authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority;
}

}  // namespace marrowfen::hub
