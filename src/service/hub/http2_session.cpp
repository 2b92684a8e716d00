/*
 * Runs an HTTP/2 connection on the control API's routes: route_request takes each request head,
 * route_start_body takes a head with its body, and on_read_paused stays empty.
 */
#include "service/hub/http2_session.hpp"

#include <utility>

#include "service/hub/http2_connection.hpp"
#include "service/hub/router.hpp"

namespace marrowfen::hub {

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         boost::asio::any_io_executor workers) {
    Http2Routes routes{.route_head = route_request, .route_body = route_start_body};
    co_await serve_http2_routed(std::move(socket), std::move(received), std::move(workers),
                                std::move(routes));
}

}  // namespace marrowfen::hub
