#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace marrowfen::hub {

// What a route looks at of one request, whatever HTTP version carried it.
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

// No route reads a body longer than this; the HTTP layer keeps no more of one.
inline constexpr std::size_t MAX_BODY_LIMIT = 1048576;

// The route wants the whole body before it answers, at most `limit` bytes (≤ MAX_BODY_LIMIT).
struct ReadBody {
    std::size_t limit;
    Response too_large;                               // the answer to a longer body
    Response (*read_failed)(std::string_view cause);  // the answer to a body that ends early or is broken
};

using RouteStep = std::variant<Response, ReadBody>;

// The route table as the HTTP layer sees it: a step for every head, and the answer for a body that
// a ReadBody step asked for. Both may block their thread.
struct Routes {
    std::function<RouteStep(const RequestHead&)> route_head;
    std::function<Response(const RequestHead&, std::string_view body)> route_body;
};

using SharedRoutes = std::shared_ptr<const Routes>;

}  // namespace marrowfen::hub
