#pragma once

#include <optional>
#include <string_view>

#include "service/hub/platform/ascii.hpp"

namespace marrowfen::hub {

// A media type as the Content-Type gate sees it; both views point into the parsed value.
struct MediaType {
    std::string_view type;
    // Without a structured suffix: "vnd.x+json" has the subtype "vnd.x".
    std::string_view subtype;
};

// Parses a header value as a media type: visible ASCII only, type "/" subtype with no white space,
// then parameters, each ";" with optional spaces, a name, "=" and a token or a quoted text (only
// spaces may follow a quoted text before the next ";"). nullopt when the value does not parse.
std::optional<MediaType> parse_media_type(std::string_view value);

}  // namespace marrowfen::hub
