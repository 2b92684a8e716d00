#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/hub/start_body/json/cursor.hpp"

namespace marrowfen::hub {

// Reads a string whose opening quote has been consumed, through its closing quote. Decodes every
// escape into `out` (a surrogate pair becomes one character) and checks the result is UTF-8.
JsonStep read_json_string(JsonCursor& cursor, std::string& out);

// Passes over a string whose opening quote has been consumed, through its closing quote. Checks
// only the escape syntax and control characters, as an ignored value needs no more.
JsonStep skip_json_string(JsonCursor& cursor);

// How many leading bytes of `bytes` need no attention inside a string: no quote, backslash or
// control character.
std::size_t plain_string_run(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// The text in double quotes for a message, with quotes, backslashes and control characters
// written as escapes so the message stays one readable line.
std::string quote_for_message(std::string_view utf8);

}  // namespace marrowfen::hub
