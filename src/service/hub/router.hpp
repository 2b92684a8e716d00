#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace marrowfen::hub {

// What the route table looks at of one request, whatever HTTP version carried it.
struct RequestHead {
    std::string method;
    std::string target;
    std::optional<std::string> host;            // Host (HTTP/1) or :authority (HTTP/2)
    std::optional<std::string> content_type;    // the first Content-Type field
    std::optional<std::string> origin;          // Origin
    std::optional<std::string> sec_fetch_site;  // Sec-Fetch-Site
};

// A whole answer; the HTTP layer adds date and content-length.
struct Response {
    unsigned status = 200;
    std::string content_type;
    std::string body;
};

// The start route passed its method, path and content-type checks and now wants the whole body
// (at most START_BODY_LIMIT bytes).
struct ReadStartBody {};

using RouteStep = std::variant<Response, ReadStartBody>;

// Routes one request by its head: ping, stop and logs are answered here; start asks for its body.
RouteStep route_request(const RequestHead& head);

// Finishes a start request once its whole body has been read: decode, then handle_start.
Response route_start_body(const RequestHead& head, std::string_view body);

// The answer for a start body longer than START_BODY_LIMIT (413).
Response start_body_too_large();

// The answer for a start body that could not be read whole (400), with the transport's cause.
Response start_body_read_failed(std::string_view cause);

}  // namespace marrowfen::hub
