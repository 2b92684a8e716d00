#pragma once

#include <string>
#include <string_view>

#include "service/hub/platform/os_error.hpp"
#include "service/hub/platform/result.hpp"

namespace marrowfen::hub {

// Why a launch did not happen: the exact text the client and the log ring get. A launch step
// yields Result<T, LaunchError>.
// Made only through launch_error, so that a Result<std::string, LaunchError> can tell its value
// from its error.
class LaunchError {
public:
    LaunchError() = default;
    std::string text;

private:
    explicit LaunchError(std::string_view failure) : text(failure) {}
    friend LaunchError launch_error(std::string_view text);
};

// The fixed launch failure texts; their wording is part of the control API.
namespace launch_text {
inline constexpr std::string_view no_file_name = "program path has no file name";
inline constexpr std::string_view not_found = "program not found";
inline constexpr std::string_view nul_in_data = "nul byte found in provided data";
inline constexpr std::string_view nul_for_winapi = "strings passed to WinAPI cannot contain NULs";
inline constexpr std::string_view bad_windows_file_name =
    "Windows file names may not contain `\"` or end with `\\`";
inline constexpr std::string_view bad_batch_arguments = "batch file arguments are invalid";
inline constexpr std::string_view thread_failed_prefix = "failed to spawn thread: ";
}  // namespace launch_text

inline LaunchError launch_error(std::string_view text) { return LaunchError(text); }

// An operating-system error as a launch failure: its message and " (os error N)".
inline LaunchError os_launch_error(int code) { return launch_error(os_error_text(code)); }

}  // namespace marrowfen::hub
