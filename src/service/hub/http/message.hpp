#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/hub/platform/caller.hpp"

namespace marrowfen::hub {

// What a route looks at of one request, whatever HTTP version carried it.
struct RequestHead {
    std::string method;
    std::string target;
    std::optional<std::string> host;            // Host (HTTP/1) or :authority (HTTP/2)
    std::optional<std::string> content_type;    // the first Content-Type field
    std::optional<std::string> origin;          // Origin
    std::optional<std::string> sec_fetch_site;  // Sec-Fetch-Site
    std::string_view protocol = "HTTP/1.1";     // "HTTP/1.0", "HTTP/1.1" or "HTTP/2"
    // Who is at the other end of the connection, looked up when a line names it.
    std::shared_ptr<const ConnectionCaller> caller = {};
};

// A whole answer; the HTTP layer adds date and content-length.
struct Response {
    unsigned status = 200;
    std::string_view content_type;  // a constant: every route answers with one of a few types
    std::string body;
    // A body shared by many answers (the logs, say) instead of `body`.
    std::shared_ptr<const std::string> shared_body = {};

    std::string_view body_bytes() const { return shared_body ? std::string_view(*shared_body) : body; }
};

// No route reads a body longer than this; the HTTP layer keeps no more of one.
inline constexpr std::size_t MAX_BODY_LIMIT = 1048576;

// The route wants the whole body before it answers, at most `limit` bytes (≤ MAX_BODY_LIMIT).
struct ReadBody {
    std::size_t limit;
    Response too_large;                               // the answer to a longer body
    Response (*read_failed)(std::string_view cause);  // the answer to a body that ends early or is broken
};

// The answer needs work that waits for other processes (a child to end, say). The HTTP layer runs
// it on Routes::blocking, never on a thread that serves connections, so that a wait that does not
// end leaves every other request answered.
struct BlockingWork {
    std::function<Response()> run;
    // Bytes that `run` holds (what it was decoded from the request), which count against the
    // process's budget of queued work until it is done.
    std::size_t held_bytes = 0;
};

using RouteStep = std::variant<Response, ReadBody, BlockingWork>;
using BodyStep = std::variant<Response, BlockingWork>;

// The route table as the HTTP layer sees it: a step for every head, and one for a body that a
// ReadBody step asked for. Both return at once; only BlockingWork may wait.
struct Routes {
    std::function<RouteStep(const RequestHead&)> route_head;
    std::function<BodyStep(const RequestHead&, std::string_view body)> route_body;
    boost::asio::any_io_executor blocking;      // where BlockingWork runs; without one, in place
    std::shared_ptr<void> blocking_owner = {};  // keeps `blocking` for as long as the routes live
};

using SharedRoutes = std::shared_ptr<const Routes>;

}  // namespace marrowfen::hub
