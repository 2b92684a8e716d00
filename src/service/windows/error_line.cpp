/*
 * Builds the one-line report of a failed step: render_error_line joins the parts in order and
 * passes only the message through escape_quoted, so a line break or quote inside the message
 * cannot split the line or close its quotes early.
 */
#include "service/windows/error_line.hpp"

#include <cstdio>

namespace marrowfen::windows {

std::string escape_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string render_error_line(std::string_view failed_step, long long code, std::string_view category,
                              std::string_view message) {
    std::string line = "Error: ";
    line += failed_step;
    line += " failed: code ";
    line += std::to_string(code);
    line += ", category ";
    line += category;
    line += ", message \"";
    line += escape_quoted(message);
    line += "\"\n";
    return line;
}

}  // namespace marrowfen::windows
