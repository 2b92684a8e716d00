#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/deadline.hpp"
#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

inline constexpr std::string_view HTTP2_CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one accepted connection as HTTP/2 by prior knowledge until it ends. `received` holds the bytes
// already read from the socket (they begin with the preface). The routes are asked on the socket's
// executor; their blocking work runs on the routes' own. Each stream's request must arrive whole
// within timeouts.receive of its HEADERS, and what waits to be sent must move within
// timeouts.send. While no stream is open and nothing waits to be sent, the connection is idle for
// `tracked`, which may shed it.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         SharedRoutes routes, ConnectionTimeouts timeouts = {},
                                         ConnectionTracker::Entry* tracked = nullptr);

}  // namespace marrowfen::hub
