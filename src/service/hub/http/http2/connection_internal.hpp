#pragma once

// Test seam of the HTTP/2 connection: its read pauses, observed.

#include <cstddef>
#include <functional>

#include "service/hub/http/http2/connection.hpp"

namespace marrowfen::hub {

// Route tasks of one connection posted and not yet answered; at this many it stops reading.
inline constexpr std::size_t HTTP2_ROUTE_TASK_CAP = 128;

// Why a connection stopped reading from its socket for a while.
enum class Http2ReadPause {
    route_tasks,    // HTTP2_ROUTE_TASK_CAP route tasks outstanding
    unsent_output,  // the peer does not read what is already written
    held_body,      // body bytes kept for routes still deciding
};

// serve_http2, with `on_read_paused` called on the connection's strand at every read pause.
boost::asio::awaitable<void> serve_http2_observed(boost::asio::ip::tcp::socket socket, std::string received,
                                                  boost::asio::any_io_executor workers, SharedRoutes routes,
                                                  std::function<void(Http2ReadPause)> on_read_paused);

}  // namespace marrowfen::hub
