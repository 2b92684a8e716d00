#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/platform/result.hpp"
#include "service/hub/start_body/start_params.hpp"

namespace marrowfen::hub {

// Larger start bodies are refused with 413 by the HTTP layer, so one client cannot exhaust memory.
inline constexpr std::size_t START_BODY_LIMIT = 1048576;

enum class StartBodyFailureKind { unsupported_media_type, body_decode };

struct StartBodyFailure {
    StartBodyFailureKind kind;
    // The decode message with its " at line L column C"; empty for unsupported_media_type.
    std::string text;
};

// The Content-Type gate: no header passes; otherwise the value must parse as a media type whose
// type and subtype are application and json (any letter case, parameters ignored).
bool content_type_accepted(std::optional<std::string_view> content_type);

// Decodes a start body: a StartParams, or the decode message clients see verbatim.
Result<StartParams, std::string> decode_start_json(std::string_view body);

// The gate, then the decode of a body the HTTP layer has already read whole.
Result<StartParams, StartBodyFailure> decode_start_params(std::optional<std::string_view> content_type,
                                                          std::string_view body);

}  // namespace marrowfen::hub
