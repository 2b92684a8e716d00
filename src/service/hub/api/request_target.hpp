#pragma once

#include <optional>
#include <string_view>

namespace marrowfen::hub {

// The first segment of the target's path, as the route table compares it: the path without its
// query, after one leading "/", up to the next "/". Empty for "/", for "//x", for "*" and for a
// target without a path (authority form). An absolute-form target ("http://host/ping") has the path
// after its authority.
std::string_view first_path_segment(std::string_view target);

// The host and port of an absolute-form target (userinfo dropped), which stands in for the Host
// field; std::nullopt for every other form.
std::optional<std::string_view> target_authority(std::string_view target);

}  // namespace marrowfen::hub
