#include "service/hub/http/http1/response.hpp"

#include <array>
#include <charconv>
#include <cstddef>

namespace marrowfen::hub {

namespace {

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
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    out.append(digits.data(), end);
}

}  // namespace

std::string serialize_response(const Response& response, const Http1Framing& framing, std::string_view date) {
    std::string out = serialize_head(response, framing, date);
    if (!framing.omit_body) out.append(response.body_bytes());
    return out;
}

std::string serialize_head(const Response& response, const Http1Framing& framing, std::string_view date) {
    return std::string(head_of(response, framing, date));
}

namespace {

void put_head(std::string& out, const Response& response, const Http1Framing& framing,
              std::string_view date) {
    out.clear();
    out.reserve(160);
    out.append(framing.http_version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    append_number(out, response.status);
    out.push_back(' ');
    out.append(reason_phrase(response.status));
    out.append("\r\n");
    if (!response.content_type.empty()) append_field(out, "content-type", response.content_type);
    out.append("content-length: ");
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
}

// The head this thread wrote last. Answers in a row mostly differ in nothing but their body's
// bytes, within the second their date names, and then the head is copied instead of written again.
struct LastHead {
    unsigned status = 0;
    std::string content_type;
    std::size_t body_size = 0;
    int http_version = 0;
    ConnectionField connection = ConnectionField::none;
    std::string date;
    std::string bytes;

    bool fits(const Response& response, const Http1Framing& framing, std::string_view now) const {
        return !bytes.empty() && status == response.status && body_size == response.body_bytes().size() &&
               http_version == framing.http_version && connection == framing.connection && date == now &&
               content_type == response.content_type;
    }
};

}  // namespace

std::string_view head_of(const Response& response, const Http1Framing& framing, std::string_view date) {
    thread_local LastHead last;
    if (!last.fits(response, framing, date)) {
        put_head(last.bytes, response, framing, date);
        last.status = response.status;
        last.content_type = response.content_type;
        last.body_size = response.body_bytes().size();
        last.http_version = framing.http_version;
        last.connection = framing.connection;
        last.date = date;
    }
    return last.bytes;
}

}  // namespace marrowfen::hub
