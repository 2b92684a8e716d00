#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>

#include "service/hub/http/connection_tracker.hpp"
#include "service/hub/http/deadline.hpp"
#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

// A request head (request line, fields and the blank line) longer than this is refused with 431.
inline constexpr std::size_t MAX_REQUEST_HEAD = 417792;

// Serves HTTP/1.0 and HTTP/1.1 on one accepted connection until it ends: requests are read one after
// another, pipelined ones included, and each is answered before the next is dispatched. `received`
// holds the bytes already read from the socket, and is read into from then on; `received_drained`
// says whether the read that filled it took all the socket had. The routes run on the socket's
// executor. A request that is not received whole within timeouts.receive, or an answer not taken
// within timeouts.send, ends the connection: `deadline` (the connection's, which the socket came
// with) watches it. Between requests the connection is idle in `entry`'s tracker, which may shed it.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, Deadline& deadline,
                                         boost::beast::flat_buffer received, SharedRoutes routes,
                                         ConnectionTimeouts timeouts, ConnectionTracker::Entry* entry,
                                         bool received_drained);

}  // namespace marrowfen::hub
