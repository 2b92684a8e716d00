#pragma once

#include "service/hub/start_body/json/cursor.hpp"

namespace marrowfen::hub {

// Passes over one value of any kind, nested to any depth, as the value of an ignored member.
// Works without recursion: the open containers are kept as one byte each, so the memory is
// bounded by the document and deep nesting costs no stack. Strings are checked only for escape
// syntax and control characters; numbers only for their syntax.
JsonStep skip_json_value(JsonCursor& cursor);

}  // namespace marrowfen::hub
