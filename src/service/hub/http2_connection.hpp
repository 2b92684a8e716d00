#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "service/hub/router.hpp"

namespace marrowfen::hub {

// The two route-table calls an HTTP/2 connection makes for its streams. serve_http2 passes the
// control API's own; tests pass routes that block or count.
struct Http2Routes {
    std::function<RouteStep(const RequestHead&)> route_head;
    std::function<Response(const RequestHead&, std::string_view)> route_body;
};

// serve_http2 with the routes given. The routes run on `workers`, one task per call, and may block.
boost::asio::awaitable<void> serve_http2_routed(boost::asio::ip::tcp::socket socket, std::string received,
                                                boost::asio::any_io_executor workers, Http2Routes routes);

}  // namespace marrowfen::hub
