#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "service/hub/router.hpp"

namespace marrowfen::hub {

// Route tasks of one connection posted and not yet answered; at this many it stops reading.
inline constexpr std::size_t HTTP2_ROUTE_TASK_CAP = 128;

// Why a connection stopped reading from its socket for a while.
enum class Http2ReadPause {
    route_tasks,    // HTTP2_ROUTE_TASK_CAP route tasks outstanding
    unsent_output,  // the peer does not read what is already written
    held_body,      // body bytes kept for routes still deciding
};

// The two route-table calls an HTTP/2 connection makes for its streams. serve_http2 passes the
// control API's own; tests pass routes that block or count, and may watch the read pauses
// (called on the connection's strand).
struct Http2Routes {
    std::function<RouteStep(const RequestHead&)> route_head;
    std::function<Response(const RequestHead&, std::string_view)> route_body;
    std::function<void(Http2ReadPause)> on_read_paused = {};
};

// serve_http2 with the routes given. The routes run on `workers`, one task per call, and may block.
boost::asio::awaitable<void> serve_http2_routed(boost::asio::ip::tcp::socket socket, std::string received,
                                                boost::asio::any_io_executor workers, Http2Routes routes);

}  // namespace marrowfen::hub
