#pragma once

#include <string>
#include <string_view>

namespace marrowfen::windows {

// A failed start-up step as the one line written to standard error:
//   Error: <step> failed: code <code>, category <category>, message "<message>"
// with backslash, double quote, tab, CR, LF and other control characters escaped in the message.
std::string render_error_line(std::string_view failed_step, long long code, std::string_view category,
                              std::string_view message);

// The message text as written inside the quotes.
std::string escape_quoted(std::string_view text);

}  // namespace marrowfen::windows
