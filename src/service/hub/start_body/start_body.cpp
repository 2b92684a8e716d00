/*
 * Turns a request's optional content type and its body into start parameters, or into a failure
 * that tells a refused media type from a body that did not decode.
 */
#include "service/hub/start_body/start_body.hpp"

#include <utility>

#include "service/hub/start_body/media_type.hpp"

namespace marrowfen::hub {

bool content_type_accepted(std::optional<std::string_view> content_type) {
    // An absent content type passes, but an empty one does not parse and is refused.
    if (!content_type) {
        return true;
    }
    const auto media_type = parse_media_type(*content_type);
    return media_type && ascii_equal_ignoring_case(media_type->type, "application") &&
           ascii_equal_ignoring_case(media_type->subtype, "json");
}

Result<StartParams, StartBodyFailure> decode_start_params(std::optional<std::string_view> content_type,
                                                          std::string_view body) {
    // The type is checked first, so a refused one leaves the body undecoded.
    if (!content_type_accepted(content_type)) {
        return StartBodyFailure{StartBodyFailureKind::unsupported_media_type, {}};
    }
    auto decoded = decode_start_json(body);
    if (!decoded) return StartBodyFailure{StartBodyFailureKind::body_decode, std::move(decoded).error()};
    return std::move(*decoded);
}

}  // namespace marrowfen::hub
