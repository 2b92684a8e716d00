#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/deadline.hpp"
#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

inline constexpr std::string_view HTTP2_CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one accepted connection as HTTP/2 by prior knowledge until it ends. `received` holds the bytes
// already read from the socket (they begin with the preface). The routes are asked on the socket's
// executor; their blocking work runs on the routes' own.
//
// The connection must make progress. Its first request must be whole by `first_request_due` (the
// receive timeout from now when not given), and every request within timeouts.receive of its
// HEADERS; a connection whose request misses that is sent GOAWAY and closed. Every response must be
// taken whole within timeouts.send of being ready, or the connection is closed. Between requests,
// once it has made one, the connection is idle for `tracked`, which may shed it.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         SharedRoutes routes, ConnectionTimeouts timeouts = {},
                                         ConnectionTracker::Entry* tracked = nullptr,
                                         std::chrono::steady_clock::time_point first_request_due = {});

}  // namespace marrowfen::hub
