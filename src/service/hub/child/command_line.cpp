#include "service/hub/child/command_line.hpp"

#include <cstddef>

#include "service/hub/platform/ascii.hpp"

namespace marrowfen::hub {

namespace {

bool needs_ordinary_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
}

bool is_plain_batch_character(char c) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return letter_or_digit || std::string_view("#$*+-./:?@\\_").find(c) != std::string_view::npos;
}

// Everything the command interpreter could read as syntax, and every control character (C0,
// DEL, and C1, which UTF-8 writes as C2 80 to C2 9F), is quoted.
bool needs_batch_quotes(std::string_view arg) {
    if (arg.empty() || arg.back() == '\\') return true;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        const auto byte = static_cast<unsigned char>(arg[i]);
        if (byte < 0x80 && !is_plain_batch_character(arg[i])) return true;
        if (byte == 0xC2 && i + 1 < arg.size()) {
            const auto next = static_cast<unsigned char>(arg[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Both command lines write a run of backslashes doubled when a double quote follows it (and,
// inside quotes, at the end, before the closing quote); they differ in how the quote itself and
// the other characters are written.
template <typename WriteQuote, typename WriteOther>
void append_argument(std::string& line, std::string_view arg, bool quoted, WriteQuote write_quote,
                     WriteOther write_other) {
    if (quoted) line += '"';
    for (std::size_t i = 0; i < arg.size(); ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            line.append(quoted ? 2 * backslashes : backslashes, '\\');
            break;
        }
        if (arg[i] == '"') {
            line.append(2 * backslashes, '\\');
            write_quote(line);
            continue;
        }
        line.append(backslashes, '\\');
        write_other(line, arg[i]);
    }
    if (quoted) line += '"';
}

}  // namespace

Result<std::string, LaunchError> ordinary_command_line(std::string_view path, std::string_view arg) {
    if (arg.find('\0') != std::string_view::npos) return launch_error(launch_text::nul_in_data);

    std::string line;
    line.reserve(path.size() + arg.size() * 2 + 5);
    line.append("\"").append(path).append("\" ");
    append_argument(
        line, arg, needs_ordinary_quotes(arg), [](std::string& out) { out.append("\\\""); },
        [](std::string& out, char c) { out += c; });
    return line;
}

Result<std::string, LaunchError> batch_command_line(std::string_view script_path, std::string_view arg) {
    if (script_path.find('"') != std::string_view::npos ||
        (!script_path.empty() && script_path.back() == '\\')) {
        return launch_error(launch_text::bad_windows_file_name);
    }
    if (arg.find_first_of("\r\n") != std::string_view::npos)
        return launch_error(launch_text::bad_batch_arguments);
    if (arg.find('\0') != std::string_view::npos) return launch_error(launch_text::nul_in_data);

    std::string line = "cmd.exe /e:ON /v:OFF /d /c \"";
    line.append("\"").append(script_path).append("\" ");
    append_argument(
        line, arg, needs_batch_quotes(arg), [](std::string& out) { out.append("\"\""); },
        [](std::string& out, char c) {
            // The interpreter expands "%cd:~,%" to nothing and keeps the percent sign before it; its
            // expansion never rescans what it produced, so no %NAME% of the argument is expanded.
            if (c == '%') out.append("%%cd:~,");
            out += c;
        });
    line += '"';
    return line;
}

bool is_batch_script(std::string_view full_path) {
    return ascii_ends_with_ignoring_case(full_path, ".bat") ||
           ascii_ends_with_ignoring_case(full_path, ".cmd");
}

}  // namespace marrowfen::hub
