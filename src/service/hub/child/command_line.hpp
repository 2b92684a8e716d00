#pragma once

#include <string>
#include <string_view>

#include "service/hub/platform/launch_error.hpp"

namespace marrowfen::hub {

// Windows command lines, built in UTF-8 (every character the rules look at is ASCII) and
// converted to UTF-16 by the caller. Pure so that they are tested on every platform.

// `"path" arg`, with arg quoted so that the child's C runtime parses it back unchanged.
// Refuses an arg with NUL: "nul byte found in provided data".
Result<std::string, LaunchError> ordinary_command_line(std::string_view path, std::string_view arg);

// `cmd.exe /e:ON /v:OFF /d /c ""script" arg"`, with arg quoted for the command interpreter and
// percent signs defused. Refusals: "Windows file names may not contain `"` or end with `\`",
// "batch file arguments are invalid" (CR or LF), "nul byte found in provided data".
Result<std::string, LaunchError> batch_command_line(std::string_view script_path, std::string_view arg);

// True when the absolute path ends in .bat or .cmd, ASCII letters in any case.
bool is_batch_script(std::string_view full_path);

}  // namespace marrowfen::hub
