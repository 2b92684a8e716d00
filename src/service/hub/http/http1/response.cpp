/*
 * Builds the bytes of an HTTP/1.x answer in a string. serialize_response takes the head from
 * serialize_head and appends the body unless the framing omits it; a caller that sends the body
 * separately uses serialize_head alone. Neither keeps state between calls, and the date comes from
 * the caller.
 */
#include "service/hub/http/http1/response.hpp"

#include <array>
#include <charconv>
#include <cstddef>

namespace marrowfen::hub {

namespace {

// A status not listed gets an empty phrase, but serialize_head still writes the space before it:
// 404 gives "HTTP/1.1 404 " and the line end, which HTTP allows.
std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "";
    }
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

void append_number(std::string& out, std::size_t number) {
    // A 64-bit size has at most 20 digits, so the conversion always fits and its error code needs
    // no check.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    out.append(digits.data(), end);
}

}  // namespace

std::string serialize_head(const Response& response, const Http1Framing& framing, std::string_view date) {
    std::string out;
    out.reserve(160);
    out.append(framing.http_version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    append_number(out, response.status);
    out.push_back(' ');
    out.append(reason_phrase(response.status));
    out.append("\r\n");
    if (!response.content_type.empty()) append_field(out, "content-type", response.content_type);
    out.append("content-length: ");
    // Counted from the body even when framing.omit_body is set, so HEAD announces the same length
    // as GET.
    append_number(out, response.body_bytes().size());
    out.append("\r\n");
    switch (framing.connection) {
        case ConnectionField::none:
            break;
        case ConnectionField::keep_alive:
            append_field(out, "connection", "keep-alive");
            break;
        case ConnectionField::close:
            append_field(out, "connection", "close");
            break;
    }
    append_field(out, "date", date);
    out.append("\r\n");
    return out;
}

std::string serialize_response(const Response& response, const Http1Framing& framing, std::string_view date) {
    std::string out = serialize_head(response, framing, date);
    if (!framing.omit_body) out.append(response.body_bytes());
    return out;
}

}  // namespace marrowfen::hub
