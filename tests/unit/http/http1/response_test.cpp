/*
 * Compares whole serialized responses byte for byte, so the order of fields, their spelling and
 * the line ends are all fixed by the expected text. The date is passed in rather than read from a
 * clock, which keeps that text constant.
 */
#include "service/hub/http/http1/response.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace marrowfen::hub {
namespace {

// The expected bytes spell this date out again, so the two must change together.
constexpr std::string_view DATE = "Thu, 17 Dec 2026 11:30:17 GMT";

TEST(Http1Response, HeadsAreExactForEveryFraming) {
    const std::string long_type = "text/plain; " + std::string(300, 'x');
    struct Case {
        const char* name;
        Response response;
        Http1Framing framing;
        std::string bytes;
    };
    // The content-length is that of the body even when omit_body leaves it out: the shared "[1,2]"
    // is announced as 5 and no byte of it follows. An empty body is announced as 0. Status 599 has
    // no reason phrase, yet the space after the code stays.
    const Case cases[] = {
        {"1.1, stays open",
         {.status = 200, .content_type = "text/plain; charset=utf-8", .body = "pong", .shared_body = nullptr},
         {.http_version = 11},
         "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 4\r\n"
         "date: Thu, 17 Dec 2026 11:30:17 GMT\r\n\r\npong"},
        {"1.0, keep-alive, no type",
         {.status = 405, .content_type = "", .body = "", .shared_body = nullptr},
         {.http_version = 10, .connection = ConnectionField::keep_alive},
         "HTTP/1.0 405 Method Not Allowed\r\ncontent-length: 0\r\nconnection: keep-alive\r\n"
         "date: Thu, 17 Dec 2026 11:30:17 GMT\r\n\r\n"},
        {"HEAD, closing, shared body",
         {.status = 200,
          .content_type = "application/json",
          .body = "",
          .shared_body = std::make_shared<const std::string>("[1,2]")},
         {.http_version = 11, .connection = ConnectionField::close, .omit_body = true},
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 5\r\nconnection: close\r\n"
         "date: Thu, 17 Dec 2026 11:30:17 GMT\r\n\r\n"},
        {"a head longer than the usual ones",
         {.status = 599, .content_type = long_type, .body = "b", .shared_body = nullptr},
         {.http_version = 11},
         "HTTP/1.1 599 \r\ncontent-type: " + long_type +
             "\r\ncontent-length: 1\r\ndate: Thu, 17 Dec 2026 11:30:17 GMT\r\n\r\nb"},
    };
    for (const Case& c : cases) EXPECT_EQ(serialize_response(c.response, c.framing, DATE), c.bytes) << c.name;
}

}  // namespace
}  // namespace marrowfen::hub
