/*
 * Turns the program name of a launch into the path to start, by Windows or by POSIX rules, or into
 * a launch error. Both resolvers refuse a path that lacks a file name, search for nothing when the
 * path holds a separator, and look a bare name up in the fixed directories and then in the PATH
 * entries. Files are tested only through the `exists` callback, and no state is kept between
 * calls.
 */
#include "service/hub/child/program_search.hpp"

#include <cstddef>
#include <utility>

#include "service/hub/platform/ascii.hpp"

namespace marrowfen::hub {

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool ends_with_exe(std::string_view path) { return ascii_ends_with_ignoring_case(path, ".exe"); }

// `directory` must not be empty, because back() needs a last character; search() passes over empty
// ones. A separator is added only where none stands: "C:\bin" and "a.exe" give "C:\bin\a.exe",
// while "C:/bin/" keeps its own slash.
std::string join(std::string_view directory, std::string_view name, char separator,
                 std::string_view separators) {
    std::string joined(directory);
    if (separators.find(joined.back()) == std::string_view::npos) joined += separator;
    joined.append(name);
    return joined;
}

// The first directory, in the order given, that holds `name`. Empty directory names stand for
// nothing and are passed over, so the working directory is never searched.
std::optional<std::string> search(std::string_view name, const std::vector<std::string>& directories,
                                  const std::vector<std::string>& path_entries, char separator,
                                  std::string_view separators, const ExistsTest& exists) {
    for (const auto* list : {&directories, &path_entries}) {
        for (const std::string& directory : *list) {
            if (directory.empty()) continue;
            std::string candidate = join(directory, name, separator, separators);
            if (exists(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<std::string, LaunchError> resolve_program_windows(std::string_view path, const SearchPlaces& places,
                                                         const ExistsTest& exists) {
    if (path.empty() || path.back() == '/' || path.back() == '\\')
        return launch_error(launch_text::no_file_name);

    if (path.find_first_of("/\\") != std::string_view::npos) {
        if (has_nul(path)) return launch_error(launch_text::nul_for_winapi);
        if (ends_with_exe(path)) return std::string(path);
        // "tools\run" becomes "tools\run.exe" only when that exists. Otherwise the path goes back
        // untested, so a missing file is not reported here.
        std::string with_exe = std::string(path) + ".exe";
        if (exists(with_exe)) return with_exe;
        return std::string(path);
    }

    if (has_nul(path)) return launch_error(launch_text::nul_in_data);
    std::string name(path);
    // A dot anywhere turns the suffix off: "tool" is searched for as "tool.exe", "tool.v2" as it
    // stands.
    if (name.find('.') == std::string::npos) name += ".exe";
    const std::vector<std::string> path_entries = places.path_variable
                                                      ? split_windows_path_variable(*places.path_variable)
                                                      : std::vector<std::string>{};
    if (auto found = search(name, places.directories, path_entries, '\\', "\\/", exists)) return *found;
    return launch_error(launch_text::not_found);
}

Result<std::string, LaunchError> resolve_program_posix(std::string_view path, const SearchPlaces& places,
                                                       const ExistsTest& exists) {
    if (path.empty() || path.back() == '/') return launch_error(launch_text::no_file_name);
    if (has_nul(path)) return launch_error(launch_text::nul_in_data);
    if (path.find('/') != std::string_view::npos) return std::string(path);

    const std::vector<std::string> path_entries =
        places.path_variable ? split_posix_path_variable(*places.path_variable) : std::vector<std::string>{};
    if (auto found = search(path, places.directories, path_entries, '/', "/", exists)) return *found;
    return launch_error(launch_text::not_found);
}

// `"C:\a;b";;D:\c` gives `C:\a;b` and `D:\c`. A quote left open makes the rest of the value one
// entry.
std::vector<std::string> split_windows_path_variable(std::string_view value) {
    std::vector<std::string> entries;
    std::string entry;
    bool in_quotes = false;
    for (const char c : value) {
        if (c == '"') {
            in_quotes = !in_quotes;
        } else if (c == ';' && !in_quotes) {
            if (!entry.empty()) entries.push_back(std::move(entry));
            // A moved-from string has unspecified contents, so it is emptied before the next entry
            // grows in it.
            entry.clear();
        } else {
            entry += c;
        }
    }
    if (!entry.empty()) entries.push_back(std::move(entry));
    return entries;
}

std::vector<std::string> split_posix_path_variable(std::string_view value) {
    std::vector<std::string> entries;
    while (!value.empty()) {
        const std::size_t colon = value.find(':');
        const std::string_view entry = value.substr(0, colon);
        if (!entry.empty()) entries.emplace_back(entry);
        // The last entry has no colon after it. Without this exit npos + 1 would wrap to 0,
        // nothing would be removed and the loop would not end.
        if (colon == std::string_view::npos) break;
        value.remove_prefix(colon + 1);
    }
    return entries;
}

}  // namespace marrowfen::hub
