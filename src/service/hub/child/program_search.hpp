#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/platform/launch_error.hpp"

namespace marrowfen::hub {

// Tells whether a file or directory of that name exists.
using ExistsTest = std::function<bool(const std::string& name)>;

// What a search may look at, given as values so that both platforms' rules are tested anywhere.
struct SearchPlaces {
    // In order: the service executable's directory, then the system directories
    // (Windows: system directory, Windows directory; POSIX: confstr(_CS_PATH) entries).
    std::vector<std::string> directories;
    // The service's PATH variable, when it has one.
    std::optional<std::string> path_variable;
};

// Windows rules: explicit paths (with "/" or "\") get ".exe" appended when that exists, bare
// names get ".exe" when they hold no "." and are searched for; see the fixed failure texts.
Result<std::string, LaunchError> resolve_program_windows(std::string_view path, const SearchPlaces& places,
                                                         const ExistsTest& exists);

// POSIX rules: a path with "/" is used unchanged; a bare name is searched for.
Result<std::string, LaunchError> resolve_program_posix(std::string_view path, const SearchPlaces& places,
                                                       const ExistsTest& exists);

// Windows PATH entries: ";" separates outside double quotes, quotes toggle and are removed,
// empty entries are skipped.
std::vector<std::string> split_windows_path_variable(std::string_view value);

// POSIX PATH (and confstr) entries: ":" separates, empty entries are skipped (the working
// directory is never searched).
std::vector<std::string> split_posix_path_variable(std::string_view value);

}  // namespace marrowfen::hub
