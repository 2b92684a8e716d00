#pragma once

#include <string>
#include <string_view>

#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

// What the connection tells the client about itself after this answer.
enum class ConnectionField {
    none,        // HTTP/1.1 default: the connection stays open
    keep_alive,  // an HTTP/1.0 connection that stays open must say so
    close,       // the service closes the connection after this answer
};

struct Http1Framing {
    int http_version = 11;  // 10 or 11: the status line answers in the request's version
    ConnectionField connection = ConnectionField::none;
    bool omit_body = false;  // HEAD: the length is announced, the body is not sent
};

// The bytes of one answer: lower-case field names, a content-length and a date on every answer,
// never chunked.
std::string serialize_response(const Response& response, const Http1Framing& framing, std::string_view date);

// The same without the body: the status line and the fields, up to the blank line. The body goes
// after it as it is, so an answer is never copied whole.
std::string serialize_head(const Response& response, const Http1Framing& framing, std::string_view date);

// The interim answer before a start body that the client holds back until asked.
inline constexpr std::string_view CONTINUE_RESPONSE = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace marrowfen::hub
